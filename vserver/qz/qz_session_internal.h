// What the handler files of the snapshot-manager session share.
#pragma once

#include <cstdint>

#include "foundation/dates.h"
#include "foundation/dstring.h"

class ZolVirtualServerSession;
class qzDbNodeProxyDatabase;
struct qzDbPolicyQueryResults;

namespace qzsm {

// Gives the verb of the session's buffer object back, if it still holds one.
void release(ZolVirtualServerSession *s);
// True when the text has at most max characters.
bool lengthOk(const DString &text, int max);

// Fields of a policy query result (its data are record bytes 40 on).
uint32_t policyDefault(const qzDbPolicyQueryResults *r);
uint32_t policyActive(const qzDbPolicyQueryResults *r);
uint32_t mcNumber(const qzDbPolicyQueryResults *r);
uint32_t cgNumber(const qzDbPolicyQueryResults *r);
const char *policyDescription(const qzDbPolicyQueryResults *r);
// The node's entry in the open node-proxy database: true when it has one,
// with its administrator flag, last access and policy domain (31 bytes).
bool lookupNode(qzDbNodeProxyDatabase *db, const char *node, uint32_t *admin, nfDate *lastAccess,
                char *domain);

} // namespace qzsm
