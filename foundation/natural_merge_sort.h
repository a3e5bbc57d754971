// The natural two-way merge sort on a singly linked chain, shared by the
// C-style list and the list class.
//
// Each pass distributes the chain into two lists, switching list at every
// descent, then merges the two run by run; the merged chain goes round again
// until the distribution finds one run.  Ties keep the node of the first list
// first, and equal neighbours are never split, so the sort is stable.
//
// Node: the chain's node type; link(node) yields a reference to its next
// pointer; greater(a, b) and less(a, b) compare two nodes; yield() is called
// before each merge step.
#pragma once

namespace vud {

template <class Node, class Link, class Greater, class Less, class Yield>
Node *naturalMergeSort(Node *chain, Link link, Greater greater, Less less, Yield yield) {
    if (chain == nullptr || link(chain) == nullptr)
        return chain;

    struct Run {
        Node *first = nullptr;
        Node *last = nullptr;
    };
    auto append = [&](Run &r, Node *x) {
        if (r.last)
            link(r.last) = x;
        else
            r.first = x;
        r.last = x;
    };
    auto pop = [&](Run &r) {
        Node *x = r.first;
        r.first = link(x);
        if (r.first == nullptr)
            r.last = nullptr;
        return x;
    };

    for (;;) {
        Run lists[2];
        int cur = 0;
        Node *x = chain;
        Node *next = link(x);
        append(lists[0], x);
        for (x = next; x != nullptr; x = next) {
            next = link(x);
            if (greater(lists[cur].last, x))
                cur ^= 1;
            append(lists[cur], x);
        }
        for (Run &r : lists)
            if (r.last)
                link(r.last) = nullptr;
        Run &a = lists[0];
        Run &b = lists[1];
        if (b.first == nullptr)
            return a.first;

        Run out;
        append(out, greater(a.first, b.first) ? pop(b) : pop(a));
        while (a.first != nullptr && b.first != nullptr) {
            yield();
            bool bSmaller = greater(a.first, b.first);
            Run &s = bSmaller ? b : a;
            Run &o = bSmaller ? a : b;
            if (!less(s.first, out.last) || less(o.first, out.last)) {
                // s continues the run, or both would begin a new one.
                append(out, pop(s));
            } else {
                // The other list's run continues the output as it stands.
                Node *prev = pop(o);
                append(out, prev);
                while (o.first != nullptr && !less(o.first, prev)) {
                    prev = pop(o);
                    append(out, prev);
                }
            }
        }
        Run &rest = a.first ? a : b;
        if (rest.first) {
            link(out.last) = rest.first;
            out.last = rest.last;
        }
        link(out.last) = nullptr;
        chain = out.first;
    }
}

} // namespace vud
