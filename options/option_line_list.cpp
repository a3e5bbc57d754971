// An options file held as a list of its lines, for editors: load, step,
// comment out and write back.  Two element types share every operation.
#include "options/option_files.h"

#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "messages/trace.h"

// Keeps a text file as a singly linked list of heap-allocated lines that can be loaded, walked,
// changed and written back with each line's own ending. The templates do the work once for both
// element types, and the exported functions only choose the type. The list owns its elements and
// their texts, while the head, tail and cursor pointers belong to the caller. They must be null or
// point to a valid list before a load, because loading first frees what head refers to.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

template <typename Element> Element *makeElement(const char *text, char terminator) {
    // The zeroed memory leaves next null, so a new element is already a valid end of a list.
    Element *e = static_cast<Element *>(VUD_CALLOC(1, sizeof(Element)));
    if (e == nullptr)
        return nullptr;
    e->text = StrDup(text != nullptr ? text : "");
    // An element without text is not handed out; the half-built one is freed and the caller sees a
    // single kind of failure.
    if (e->text == nullptr) {
        VUD_FREE(e);
        return nullptr;
    }
    e->terminator = terminator;
    char shown[OPTF_LINE_SIZE];
    TRACE(TR_CONFIG, "newElement(): Added: '%s'\n", optSafeLine(e->text, shown, sizeof shown));
    return e;
}

template <typename Element>
void freeList(Element **head, Element **tail, Element **cursor, int *count) {
    Element *e = head != nullptr ? *head : nullptr;
    while (e != nullptr) {
        // The successor must be read before the element is freed.
        Element *next = e->next;
        if (e->text != nullptr)
            VUD_FREE(e->text);
        VUD_FREE(e);
        e = next;
    }
    if (head != nullptr)
        *head = nullptr;
    if (tail != nullptr)
        *tail = nullptr;
    if (cursor != nullptr)
        *cursor = nullptr;
    if (count != nullptr)
        *count = 0;
}

template <typename Element>
int getFile(FILE *file, Element **head, Element **tail, Element **cursor, int *count) {
    // The old list goes first, so a call that fails later still leaves an empty list.
    freeList(head, tail, cursor, count);
    if (file == nullptr || head == nullptr || tail == nullptr)
        return 0;
    char line[OPTF_LINE_SIZE];
    int lines = 0;
    while (fgets(line, sizeof line, file) != nullptr) {
        unsigned length = StrLen(line);
        char terminator = 0;
        // Only one ending character is taken off, so a line ending in "\r\n" keeps its "\r" in the
        // text and is written back unchanged. A line of 5000 characters fills two elements: 3584
        // with terminator 0, then 1416 with the newline. Written one after the other, they form
        // the same line again.
        if (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) {
            terminator = line[length - 1];
            line[length - 1] = '\0';
        }
        Element *e = makeElement<Element>(line, terminator);
        // A part of the file must not remain as the list, since writing it back would lose the
        // lines that were not loaded.
        if (e == nullptr) {
            freeList(head, tail, cursor, count);
            return 0;
        }
        // freeList has cleared tail, so the first line becomes the head; later ones are appended,
        // which keeps the file's order.
        if (*tail == nullptr)
            *head = e;
        else
            (*tail)->next = e;
        *tail = e;
        lines++;
    }
    // Counts elements, so an overlong line adds more than one.
    if (count != nullptr)
        *count = lines;
    return 1;
}

template <typename Element> int setFile(FILE *file, Element *list) {
    if (file == nullptr)
        return 0;
    for (Element *e = list; e != nullptr; e = e->next) {
        fputs(e->text != nullptr ? e->text : "", file);
        if (e->terminator != 0)
            fputc(e->terminator, file);
        char shown[OPTF_LINE_SIZE];
        TRACE(TR_CONFIG, "setFile(): Wrote: '%s'\n", optSafeLine(e->text, shown, sizeof shown));
    }
    fflush(file);
    // Unlike loading, writing ends the stream's life: the caller must not use or close it
    // afterwards, even when the list was empty.
    fclose(file);
    return 1;
}

// The end leaves the cursor null, which also means "not started", so one more call begins again.
// For lines A and B the calls return A, B, null, A.
template <typename Element> char *nextString(Element *head, Element **cursor) {
    if (cursor == nullptr)
        return nullptr;
    *cursor = *cursor == nullptr ? head : (*cursor)->next;
    return *cursor != nullptr ? (*cursor)->text : nullptr;
}

// "NODENAME abc" becomes "*NODENAME abc", and a second call adds another star. The terminator is
// untouched.
template <typename Element> char *commentOut(Element *element) {
    if (element == nullptr)
        return nullptr;
    char *text = StrDup("*");
    if (text == nullptr)
        return nullptr;
    char *joined = StrApp(text, element->text != nullptr ? element->text : "");
    if (joined == nullptr) {
        VUD_FREE(text);
        return nullptr;
    }
    // The old text is released only after the new one exists, so a failure leaves the element as
    // it was. Pointers to the old text obtained from getNextString are invalid from here on.
    if (element->text != nullptr)
        VUD_FREE(element->text);
    element->text = joined;
    return joined;
}

} // namespace

listElement_t *newElement(const char *text, char terminator) {
    return makeElement<listElement_t>(text, terminator);
}
// Has its own name because C++ cannot overload on the return type alone, and the parameters equal
// those of newElement.
osListElement_t *newOsElement(const char *text, char terminator) {
    return makeElement<osListElement_t>(text, terminator);
}

// In these overloads the element type follows from the list arguments, so the template needs no
// explicit type.
void freeResources(listElement_t **head, listElement_t **tail, listElement_t **cursor, int *count) {
    freeList(head, tail, cursor, count);
}
void freeResources(osListElement_t **head, osListElement_t **tail, osListElement_t **cursor,
                   int *count) {
    freeList(head, tail, cursor, count);
}

int optGetFile(FILE *file, listElement_t **head, listElement_t **tail, listElement_t **cursor,
               int *count) {
    return getFile(file, head, tail, cursor, count);
}
int optGetFile(FILE *file, osListElement_t **head, osListElement_t **tail, osListElement_t **cursor,
               int *count) {
    return getFile(file, head, tail, cursor, count);
}

int optSetFile(FILE *file, listElement_t *list) {
    return setFile(file, list);
}
int optSetFile(FILE *file, osListElement_t *list) {
    return setFile(file, list);
}

char *getNextString(listElement_t *head, listElement_t **cursor) {
    return nextString(head, cursor);
}
char *getNextString(osListElement_t *head, osListElement_t **cursor) {
    return nextString(head, cursor);
}

char *optCommentOutString(listElement_t *element) {
    return commentOut(element);
}
char *optCommentOutString(osListElement_t *element) {
    return commentOut(element);
}
