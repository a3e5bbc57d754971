// Shadow copies of an option object.  The session layer takes one before it
// acts for another node and puts it back afterwards; a thread that needs its
// own option values works on one.
//
// A shadow copy is a whole object of its own: its texts, lists, error
// copies, include-exclude object and source table are copies, so the copy
// and the object it was taken from can be changed and destroyed in any
// order.  A copy is a clientOptions made with new (the class allocates from
// the guarded allocator); ouDeleteShadowOpts or delete destroys it.
#pragma once

#include "options/option_object.h"

// Makes a shadow copy of options in copy; 0, 109 for a null object, or 102
// when memory runs out (what was made so far is then in copy and is freed
// with ouDeleteShadowOpts).  Traces its entry and exit.
int ouCloneOptions(clientOptions *options, clientOptions *&copy);

// Puts the shadow copy saved back into options: the display formats of the
// saved values are applied, and options takes copies of everything saved
// holds (saved stays valid).  A null saved copy changes nothing.  0, 109 for
// a null object, or 102 when memory runs out (options then holds what was
// copied so far and stays safe to use and destroy).
int ouResetOptions(clientOptions *options, clientOptions *saved);

// Destroys a shadow copy and sets the pointer to null; null is accepted.
void ouDeleteShadowOpts(clientOptions *&copy);
