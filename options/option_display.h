// The option display: every effective option value written into the trace,
// group by group, one line per option, so that a user or a service engineer
// sees which value each option has and where it came from; and the DOMAIN
// settings, into the trace or on the console.
//
// A line shows the option's keyword in lower case and its value: compact
// "%21s %s\n", or detailed "SrvCanOvrRde(%c) Src(%s) %21s %s\n" with Y when
// the server may set the option and the value's source bits with their label
// ("0x01=File   ").  Secret values (passwords) are shown as "****".
#pragma once

#include <cstdint>
#include <cwchar>

class clientOptions;

// Writes the groups of options into the trace when the configuration trace
// class is on; nothing otherwise.  The detailed form is used when tracing was
// already on, the compact form for the space-management client; tracing is
// started for the display and stopped again afterwards in the compact form.
void optDisplay(clientOptions *opts);

// One option line under the configuration trace class; a null or empty value
// prints as empty.  The wide form converts the value first.
void optPrintToScreen(clientOptions *opts, uint16_t id, const char *value, int detailed);
void optPrintToScreen(clientOptions *opts, uint16_t id, const wchar_t *value, int detailed);

// The value of option id as the display shows it (numbers with thousands
// separators, Yes/No, the value's keyword, texts as they are, "****" for a
// secret) into out (size bytes); returns out.
const char *optDisplayValue(clientOptions *opts, uint16_t id, char *out, unsigned size);

// The DOMAIN settings into the trace (configuration class).
void optDomainTrace(clientOptions *opts);
// The DOMAIN settings on the console, after listing the local file systems
// again when asked for and removing the "-domain" entries.
void optDomainDisplay(clientOptions *opts);
