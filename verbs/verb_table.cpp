// The verb table: every verb of the protocol by code and name, in the order
// of the protocol vocabulary, with the field lists the verb trace prints.
// Verbs whose layout this client does not describe have an empty list and
// their variable area right behind the header.
// Generated rows; keep one row per line.
#include "verbs/verb_table.h"

namespace {

// A list holds fixed fields in wire order and ends at the entry with the null name. The first
// number settles the width, as the offsets in verbTable bear out: 1 and 2 take that many bytes, 12
// takes four, 5 seven, 9 sixteen, 6 and 7 a four-byte descriptor, and 10 the number of bytes given
// in the third place. No offsets are stored in a list, so an inserted, dropped or reordered entry
// moves the fields behind it. This list serves the rows without a described layout.
const verbFieldDesc noFields_flds[] = {{0, nullptr, 0}};
// The byte counts in the comments below include the header: 4 bytes for one-byte codes, as
// shortHeader writes it, and 12 for larger codes, as in the ExtData row. "The row" is the verb's
// line in verbTable, whose second number is where the variable area begins. BeginTxn is the header
// alone, so its row says 4.
const verbFieldDesc BeginTxn_flds[] = {{0, nullptr, 0}};
// The fields end at 4 + 4 + 4 + 1 = 13, while the row puts the variable area at 20. The 7 bytes
// between have no entry here.
const verbFieldDesc BeginTxnEnhanced_flds[] = {
    {12, "txnBytesHi", 0}, {12, "txnBytesLo", 0}, {1, "txnFilesOnly", 0}, {0, nullptr, 0}};
// The vote lies at byte 4 and the reason at byte 5, which are the two bytes endTxnFields reads.
// The row's 6 is also the shortest length that function accepts.
const verbFieldDesc EndTxn_flds[] = {{1, "vote", 0}, {1, "abortReasonCode", 0}, {0, nullptr, 0}};
// Both reason codes take two bytes here, against one in EndTxn, so the two layouts cannot share a
// parser. The fields end at 22 and the row says 28, which leaves 6 bytes unlisted.
const verbFieldDesc EndTxnEnhanced_flds[] = {
    {1, "vote", 0},         {2, "abortReasonCode", 0},
    {1, "deferredVote", 0}, {2, "deferredAbortReasonCode", 0},
    {2, "txnTune", 0},      {2, "version", 0},
    {12, "grpLeaderHi", 0}, {12, "grpLeaderLo", 0},
    {0, nullptr, 0}};
// Header only, like BeginTxn. It has a list of its own, so a field could be added here without
// touching the rows that share noFields_flds.
const verbFieldDesc Confirm_flds[] = {{0, nullptr, 0}};
// One answer byte behind the header: 4 + 1 = 5, as in the row.
const verbFieldDesc ConfirmResp_flds[] = {{1, "resp", 0}, {0, nullptr, 0}};
// The two-byte nextConfirm starts at the odd offset 5, directly behind resp. Fields are packed
// without padding, so they must be read byte by byte or through helpers such as those for two-byte
// values, not through a struct. The end is 7.
const verbFieldDesc ConfirmRespNum_flds[] = {
    {1, "resp", 0}, {2, "nextConfirm", 0}, {0, nullptr, 0}};
// Two single bytes at 4 and 5 give the row's 6. The size equals that of EndTxn, so the code and
// not the length tells the two apart.
const verbFieldDesc EndTxnResp_flds[] = {{1, "resp", 0}, {1, "confirmReq", 0}, {0, nullptr, 0}};
// Same shape as ConfirmResp, one byte at offset 4 and an end at 5, but under its own code 0x58.
const verbFieldDesc MediaMountResp_flds[] = {{1, "resp", 0}, {0, nullptr, 0}};
// The descriptor at byte 4 is the pair cuPSQry writes: offset at 4, length at 6. The variable area
// follows at 8, equal to PS_QRY_VAR_AREA, and the two must change together.
const verbFieldDesc PSQry_flds[] = {{6, "node", 0}, {0, nullptr, 0}};
// The descriptor at byte 4 is the one cuGetPSQryResp resolves against PS_QRY_RESP_VAR_AREA, which
// is 8 as in the row.
const verbFieldDesc PSQryResp_flds[] = {{7, "psData", 0}, {0, nullptr, 0}};
// The list is empty although the row says 16: cuOptQry sends 12 zero bytes behind the header, and
// nothing in them is named here.
const verbFieldDesc OptQry_flds[] = {{0, nullptr, 0}};
// The descriptor ends at 8, but its offsets count from 20, the row's number and
// OPT_QRY_RESP_VAR_AREA. Taking the end of the last listed field as the base would point 12 bytes
// too low.
const verbFieldDesc OptQryResp_flds[] = {{7, "optData", 0}, {0, nullptr, 0}};
// These offsets are the ones cuLogEvent fills: number at 4, severity at 6, insert count at 7,
// character set at 9, inserts at 10, text at 14. sourceTrail at 18 is left zero there. The list
// ends at 22 and the variable area starts at 30, the value of EVENT_LOG_VAR_AREA.
const verbFieldDesc EventLog_flds[] = {
    {2, "eventNum", 0}, {1, "severity", 0}, {2, "numInserts", 0},  {1, "charSet", 0},
    {7, "inserts", 0},  {6, "msgText", 0},  {6, "sourceTrail", 0}, {0, nullptr, 0}};
// The verifier is a secret: the trace shows its descriptor, never its bytes.
const verbFieldDesc OpenReg_flds[] = {{10, "verifier", 4}, {6, "contact", 0}, {0, nullptr, 0}};
// Version and repository come first, so the object number starts at byte 6, with Hi before Lo. The
// fields end at 14 and the row says 30, so 16 bytes before the variable area go unlisted.
const verbFieldDesc ObjectDel_flds[] = {{1, "version", 0},
                                        {1, "repository", 0},
                                        {12, "versIdHi", 0},
                                        {12, "versIdLo", 0},
                                        {0, nullptr, 0}};
// Two single bytes and one descriptor: 4 + 1 + 1 + 4 = 10, as in the row. The versIdList
// descriptor therefore lies at byte 6.
const verbFieldDesc ObjRtrv_flds[] = {
    {1, "repository", 0}, {1, "mountWait", 0}, {7, "versIdList", 0}, {0, nullptr, 0}};
// The code 0x2f400 brings the 12-byte header, so verbVersion is at 12 and repository at 14.
// tocSetToken stands before the list descriptor, which ends at 24; the row says 40, 16 bytes on.
const verbFieldDesc ObjRtrvEnhanced_flds[] = {{2, "verbVersion", 0}, {1, "repository", 0},
                                              {1, "mountWait", 0},   {12, "tocSetToken", 0},
                                              {7, "versIdList", 0},  {0, nullptr, 0}};
// The sum is 12 + 1 + 2 + 4 + 4 + 1 + 4 + 1 + 1 = 30, exactly the row's number. chunkLength and
// compressedLength are separate fields at 15 and 24, with the compressed byte at 23 between them.
const verbFieldDesc DistDedupChunk_flds[] = {
    {1, "version", 0},  {2, "dataOffset", 0}, {12, "chunkLength", 0},
    {7, "SHAvalue", 0}, {1, "compressed", 0}, {12, "compressedLength", 0},
    {1, "sendData", 0}, {1, "found", 0},      {0, nullptr, 0}};
// Identify and sign-on.  Secrets and what is made from them (verifiers,
// the administrator's token, the challenge messages, the remote session
// key) show as their descriptors, never their bytes.
const verbFieldDesc IdentifyResp_flds[] = {
    {1, "version", 0},      {1, "charSet", 0},   {5, "serverDateTime", 0}, {6, "serverName", 0},
    {6, "serverType", 0},   {2, "serverVer", 0}, {2, "serverRel", 0},      {2, "serverLev", 0},
    {2, "serverSubLev", 0}, {9, "funcMap", 0},   {0, nullptr, 0}};
// The ten fields before funcMap end at 26, and with its sixteen bytes the list reaches 42, as in
// the row. The two match characters use 10 with a length of 1, so they are raw bytes and not
// descriptors.
const verbFieldDesc SignOn_flds[] = {
    {1, "version", 0},         {6, "platform", 0}, {1, "sessType", 0},
    {1, "idType", 0},          {6, "id", 0},       {6, "owner", 0},
    {1, "matchMethod", 0},     {6, "language", 0}, {10, "anyMatchChar", 1},
    {10, "exactMatchChar", 1}, {9, "funcMap", 0},  {0, nullptr, 0}};
// Four two-byte numbers at 4, 6, 8 and 10 open the verb. The list ends at 25 and the row says 33,
// which leaves 8 bytes without an entry.
const verbFieldDesc SignOnEnhanced_flds[] = {{2, "clntVersion", 0},      {2, "clntRelease", 0},
                                             {2, "clntLevel", 0},        {2, "clntSubLevel", 0},
                                             {6, "clntOSLevel", 0},      {1, "applType", 0},
                                             {6, "userid", 0},           {2, "reqUseridAuths", 0},
                                             {2, "serverAffinityID", 0}, {0, nullptr, 0}};
// Differs from SignOnEnhanced in its start: version and dataOffset push clntVersion from byte 4 to
// byte 8. The fields before parentAffinityID end at 49, which leaves four bytes for it up to the
// row's 53. It is written with a 3 here but with a 12 in SignOnEResp.
const verbFieldDesc SignOnEnhanced2_flds[] = {{2, "version", 0},          {2, "dataOffset", 0},
                                              {2, "clntVersion", 0},      {2, "clntRelease", 0},
                                              {2, "clntLevel", 0},        {2, "clntSubLevel", 0},
                                              {6, "clntOSLevel", 0},      {1, "applType", 0},
                                              {6, "userid", 0},           {2, "reqUseridAuths", 0},
                                              {2, "serverAffinityID", 0}, {6, "tcpipName", 0},
                                              {6, "tcpipAddr", 0},        {7, "guid", 0},
                                              {6, "procArchitecture", 0}, {6, "clntOSName", 0},
                                              {3, "parentAffinityID", 0}, {0, nullptr, 0}};
// After the platform descriptor come eight single bytes at 8 to 15, then txnGroupLimit at 16, so
// the end is 18 as in the row. Their order is all that tells these eight bytes apart.
const verbFieldDesc SignOnResp_flds[] = {{6, "platform", 0},       {1, "resultCode", 0},
                                         {1, "regMethod", 0},      {1, "compression", 0},
                                         {1, "encryption", 0},     {1, "archDel", 0},
                                         {1, "backDel", 0},        {1, "disasterBackDel", 0},
                                         {1, "authentication", 0}, {2, "txnGroupLimit", 0},
                                         {0, nullptr, 0}};
// Adds up to the row's 29: the eventVector descriptor lies at 5, commTimeout at 9, and
// parentAffinityID takes the last four bytes from 25. The version byte stands near the end, at 22,
// and not in front as in many other verbs.
const verbFieldDesc SignOnEResp_flds[] = {
    {1, "resultCode", 0},   {7, "eventVector", 0},      {12, "commTimeout", 0},
    {2, "useridAuths", 0},  {2, "serverAffinityID", 0}, {1, "subfileBackup", 0},
    {1, "autofsrename", 0}, {1, "protocol", 0},         {2, "maxNumMP", 0},
    {1, "version", 0},      {2, "dataOffset", 0},       {12, "parentAffinityID", 0},
    {0, nullptr, 0}};
// The message is listed as four raw bytes, the size of a descriptor, so the row's 8 is 4 + 4.
// Changing the 10 to a 6 or 7 would keep the offset but lose the marking that shows the descriptor
// alone.
const verbFieldDesc SignOnAuth_flds[] = {{10, "authMsg", 4}, {0, nullptr, 0}};
// Two descriptors, for node and user id, at 4 and 8, both kept to their four raw bytes. They end
// at 12 while the row says 32, leaving 20 bytes unlisted.
const verbFieldDesc SignOnAuthEx_flds[] = {
    {10, "authMsgNode", 4}, {10, "authMsgUserid", 4}, {0, nullptr, 0}};
// The date comes first and takes seven bytes, so resultCode is at byte 11 and the end is 4 + 7 + 1
// = 12.
const verbFieldDesc AuthResult_flds[] = {
    {5, "lastAccess", 0}, {1, "resultCode", 0}, {0, nullptr, 0}};
// The two dates lie at 4 and 11 and the two result bytes at 18 and 19, node before user id in both
// pairs. The session key descriptor ends at 24; the row says 44.
const verbFieldDesc AuthResultEx_flds[] = {
    {5, "lastAccessNode", 0},   {5, "lastAccessUserid", 0},     {1, "resultCodeNode", 0},
    {1, "resultCodeUserid", 0}, {10, "remoteClientSessKey", 4}, {0, nullptr, 0}};
// Old before new, at 4 and 8, ending at the row's 12. Both are raw four-byte entries, so swapping
// the names would mislabel the trace without changing any offset.
const verbFieldDesc VerUpd_flds[] = {
    {10, "oldVerifier", 4}, {10, "newVerifier", 4}, {0, nullptr, 0}};
// adminName is shown through its descriptor, adminToken as the raw four bytes of its own. They end
// at 12 and the row says 20, 8 bytes further.
const verbFieldDesc SignOnAsAdmin_flds[] = {
    {6, "adminName", 0}, {10, "adminToken", 4}, {0, nullptr, 0}};
// The two-byte authority at 4 comes first, then two single bytes at 6 and 7. The list ends at 8
// and the variable area starts at 16.
const verbFieldDesc SignOnAsAdminResp_flds[] = {
    {2, "authority", 0}, {1, "authentication", 0}, {1, "resultCode", 0}, {0, nullptr, 0}};
// Three single bytes behind the long header give 12 + 3 = 15, as in the row.
const verbFieldDesc GetVolumeInfo_flds[] = {
    {1, "version", 0}, {1, "volumeOrder", 0}, {1, "volumeNumber", 0}, {0, nullptr, 0}};

// Space-management verbs and responses; reserved bytes as length bytes.
const verbFieldDesc MigrIns_flds[] = {
    {12, "fsID", 0},           {6, "extObjId", 0},       {12, "mgmtClass", 0},
    {7, "objInfo", 0},         {6, "alias", 0},          {12, "sizeEstimateHi", 0},
    {12, "sizeEstimateLo", 0}, {1, "spaceWait", 0},      {1, "mountWait", 0},
    {10, "reserved", 16},      {0, nullptr, 0}};
// The sum is 4 + 4 + 4 + 2 + 4 + 4 + 16 = 38, as in the row. The reserved entry has to be listed
// for the fields to reach the variable area, and its length stands in the third place.
const verbFieldDesc MigrUpd_flds[] = {{12, "fsID", 0},    {6, "extObjId", 0},
                                      {2, "actionVector", 0}, {7, "objInfo", 0},
                                      {6, "alias", 0},    {10, "reserved", 16},
                                      {0, nullptr, 0}};
// Three four-byte fields and the 16 reserved bytes: 4 + 12 + 16 = 32. newMgmtClass sits at byte
// 12.
const verbFieldDesc MigrRebind_flds[] = {{12, "fsID", 0},         {6, "extObjId", 0},
                                         {12, "newMgmtClass", 0}, {10, "reserved", 16},
                                         {0, nullptr, 0}};
// MigrRebind without the class: 4 + 4 + 4 + 16 = 28, with the reserved bytes starting at 12.
const verbFieldDesc MigrDel_flds[] = {
    {12, "fsID", 0}, {6, "extObjId", 0}, {10, "reserved", 16}, {0, nullptr, 0}};
// One number and two single bytes come before the reserved run, which thus starts at 10 and ends
// at the row's 26.
const verbFieldDesc MigrQryAll_flds[] = {{12, "fsID", 0},     {1, "objState", 0},
                                         {1, "ordering", 0},  {10, "reserved", 16},
                                         {0, nullptr, 0}};
// The object is named by the descriptor at 4 alone, with no fsID in front as in the neighbouring
// lists. The end is 4 + 4 + 1 + 16 = 25.
const verbFieldDesc MigrQryItem_flds[] = {
    {6, "extObjId", 0}, {1, "ordering", 0}, {10, "reserved", 16}, {0, nullptr, 0}};
// The restore order is a Hi and Lo pair at 17 and 21, and insDate takes seven bytes from 26. With
// objInfo, alias and the reserved 16 the list ends at 57, as in the row.
const verbFieldDesc MigrQryResp_flds[] = {
    {12, "fsID", 0},           {6, "extObjId", 0},        {1, "objState", 0},
    {12, "mgmtClass", 0},      {12, "restoreOrderHi", 0}, {12, "restoreOrderLo", 0},
    {1, "mediaClass", 0},      {5, "insDate", 0},         {7, "objInfo", 0},
    {6, "alias", 0},           {10, "reserved", 16},      {0, nullptr, 0}};
// Five restore order words replace the pair of MigrQryResp, so fields from mediaClass on lie 12
// bytes later. hasMetaData takes one byte and the reserved run is 15 instead of 16, which keeps
// that tail at 16 bytes; the end is 69.
const verbFieldDesc MigrQryRespEnhanced2_flds[] = {
    {12, "fsID", 0},          {6, "extObjId", 0},       {1, "objState", 0},
    {12, "mgmtClass", 0},     {12, "restoreOrder1", 0}, {12, "restoreOrder2", 0},
    {12, "restoreOrder3", 0}, {12, "restoreOrder4", 0}, {12, "restoreOrder5", 0},
    {1, "mediaClass", 0},     {5, "insDate", 0},        {7, "objInfo", 0},
    {6, "alias", 0},          {1, "hasMetaData", 0},    {10, "reserved", 15},
    {0, nullptr, 0}};
// confirmInterval starts at the odd offset 9, between two single bytes. The sum is 4 + 4 + 1 + 4 +
// 1 + 16 = 30.
const verbFieldDesc MigrRtrv_flds[] = {{6, "extObjId", 0},       {1, "mountWait", 0},
                                       {12, "confirmInterval", 0}, {1, "continuation", 0},
                                       {10, "reserved", 16},     {0, nullptr, 0}};
// The same start as MigrRtrv up to byte 14, then offset and length as Hi and Lo pairs at 14 to 29,
// then the reserved 16. The end is 30 + 16 = 46.
const verbFieldDesc MigrRtrvPartial_flds[] = {
    {6, "extObjId", 0},  {1, "mountWait", 0}, {12, "confirmInterval", 0},
    {1, "continuation", 0}, {12, "offsetHi", 0}, {12, "offsetLo", 0},
    {12, "lengthHi", 0}, {12, "lengthLo", 0},  {10, "reserved", 16},
    {0, nullptr, 0}};


// Backup, archive, query responses, file spaces, policy sets,
// authorization rules and proxy nodes.  Secrets (the client encryption
// key) show as their descriptors, never their bytes.
const verbFieldDesc ArchDel_flds[] = {{12, "versIdHi", 0}, {12, "versIdLo", 0}, {0, nullptr, 0}};
// The fields from fsID to objInfo end at 37, the size estimate at 45, and the two wait bytes bring
// the end to the row's 47. descr at 29 is what sets the layout apart from BackIns.
const verbFieldDesc ArchIns_flds[] = {{12, "fsID", 0}, {1, "objType", 0}, {6, "hl", 0}, {6, "ll", 0}, {12, "copyGroup", 0}, {12, "mgmtClass", 0}, {6, "owner", 0}, {6, "descr", 0}, {7, "objInfo", 0}, {12, "sizeEstimateHi", 0}, {12, "sizeEstimateLo", 0}, {1, "spaceWait", 0}, {1, "mountWait", 0}, {0, nullptr, 0}};
// ArchIns with the eight-byte size estimate replaced by the four-byte extObjId at 37, hence 47 - 4
// = 43.
const verbFieldDesc ArchMigr_flds[] = {{12, "fsID", 0}, {1, "objType", 0}, {6, "hl", 0}, {6, "ll", 0}, {12, "copyGroup", 0}, {12, "mgmtClass", 0}, {6, "owner", 0}, {6, "descr", 0}, {7, "objInfo", 0}, {6, "extObjId", 0}, {1, "spaceWait", 0}, {1, "mountWait", 0}, {0, nullptr, 0}};
// The object is addressed by its number at 4 and 8 instead of by name. The actionVector at 12 is
// two bytes, so the three descriptors start at 14 and end at 26.
const verbFieldDesc ArchUpd_flds[] = {{12, "versIdHi", 0}, {12, "versIdLo", 0}, {2, "actionVector", 0}, {6, "owner", 0}, {7, "objInfo", 0}, {6, "descr", 0}, {0, nullptr, 0}};
// The name is fsID, type, hl, ll and copy group, ending at 4 + 4 + 1 + 4 + 4 + 4 = 21. Here an
// object is named by these parts, where ArchDel uses its number.
const verbFieldDesc BackDel_flds[] = {{12, "fsID", 0}, {1, "objType", 0}, {6, "hl", 0}, {6, "ll", 0}, {12, "copyGroup", 0}, {0, nullptr, 0}};
// ArchIns without descr, so objInfo moves from 33 to 29 and the end from 47 to 43. A parser for
// one cannot be used for the other past byte 29.
const verbFieldDesc BackIns_flds[] = {{12, "fsID", 0}, {1, "objType", 0}, {6, "hl", 0}, {6, "ll", 0}, {12, "copyGroup", 0}, {12, "mgmtClass", 0}, {6, "owner", 0}, {7, "objInfo", 0}, {12, "sizeEstimateHi", 0}, {12, "sizeEstimateLo", 0}, {1, "spaceWait", 0}, {1, "mountWait", 0}, {0, nullptr, 0}};
// Starts with the same fields as BackIns up to 43, then adds recogToken, one flag byte and
// clientDataHdr, ending at 52. The row says 79, so 27 bytes before the variable area are not
// named.
const verbFieldDesc BackInsEnhanced_flds[] = {{12, "fsID", 0}, {1, "objType", 0}, {6, "hl", 0}, {6, "ll", 0}, {12, "copyGroup", 0}, {12, "mgmtClass", 0}, {6, "owner", 0}, {7, "objInfo", 0}, {12, "sizeEstimateHi", 0}, {12, "sizeEstimateLo", 0}, {1, "spaceWait", 0}, {1, "mountWait", 0}, {6, "recogToken", 0}, {1, "sendClientHdr", 0}, {7, "clientDataHdr", 0}, {0, nullptr, 0}};
// BackIns with extObjId at 33 in place of the two size words: 43 - 4 = 39. It relates to BackIns
// as ArchMigr does to ArchIns.
const verbFieldDesc BackMigr_flds[] = {{12, "fsID", 0}, {1, "objType", 0}, {6, "hl", 0}, {6, "ll", 0}, {12, "copyGroup", 0}, {12, "mgmtClass", 0}, {6, "owner", 0}, {7, "objInfo", 0}, {6, "extObjId", 0}, {1, "spaceWait", 0}, {1, "mountWait", 0}, {0, nullptr, 0}};
// File space, copy group and class are sent as names through descriptors, not as the four-byte
// numbers of BackIns. The version byte at 4 shifts those descriptors to odd offsets. The list ends
// at 63 and the row says 66.
const verbFieldDesc BackInsNorm_flds[] = {{1, "version", 0}, {6, "nodeName", 0}, {6, "platform", 0}, {6, "domainName", 0}, {6, "fsName", 0}, {1, "objType", 0}, {6, "hl", 0}, {6, "ll", 0}, {6, "copyGroupName", 0}, {6, "mgmtClassName", 0}, {6, "owner", 0}, {7, "objInfo", 0}, {12, "sizeEstimateHi", 0}, {12, "sizeEstimateLo", 0}, {5, "backupDate", 0}, {1, "spaceWait", 0}, {1, "mountWait", 0}, {0, nullptr, 0}};
// Repeats BackInsNorm up to byte 63, then adds the group fields, the client header and the key.
// clientEncrKey is raw, four bytes at 82, to keep its content out of the trace. The list ends at
// 87 and the variable area starts at 104.
const verbFieldDesc BackInsNormEnhanced_flds[] = {{1, "version", 0}, {6, "nodeName", 0}, {6, "platform", 0}, {6, "domainName", 0}, {6, "fsName", 0}, {1, "objType", 0}, {6, "hl", 0}, {6, "ll", 0}, {6, "copyGroupName", 0}, {6, "mgmtClassName", 0}, {6, "owner", 0}, {7, "objInfo", 0}, {12, "sizeEstimateHi", 0}, {12, "sizeEstimateLo", 0}, {5, "backupDate", 0}, {1, "spaceWait", 0}, {1, "mountWait", 0}, {1, "groupType", 0}, {12, "groupObjIdHi", 0}, {12, "groupObjIdLo", 0}, {1, "objBackState", 0}, {1, "sendClientHdr", 0}, {7, "clientDataHdr", 0}, {6, "recogToken", 0}, {10, "clientEncrKey", 4}, {1, "bypassRecogToken", 0}, {0, nullptr, 0}};
// The first five fields match BackDel and end at 21; newMgmtClass adds four, giving 25.
const verbFieldDesc BackRebind_flds[] = {{12, "fsID", 0}, {1, "objType", 0}, {6, "hl", 0}, {6, "ll", 0}, {12, "copyGroup", 0}, {12, "newMgmtClass", 0}, {0, nullptr, 0}};
// actionVector at 21 follows the same name fields as in BackDel, and owner and objInfo come behind
// it at 23 and 27. The end is 31.
const verbFieldDesc BackUpd_flds[] = {{12, "fsID", 0}, {1, "objType", 0}, {6, "hl", 0}, {6, "ll", 0}, {12, "copyGroup", 0}, {2, "actionVector", 0}, {6, "owner", 0}, {7, "objInfo", 0}, {0, nullptr, 0}};
// descr at 42 comes between owner and objInfo, so the size words and archiveDate lie four bytes
// later than the matching fields in BackInsNorm. The key descriptor ends at 71; the row says 83.
const verbFieldDesc ArchInsNorm_flds[] = {{1, "version", 0}, {6, "nodeName", 0}, {6, "platform", 0}, {6, "domainName", 0}, {6, "fsName", 0}, {1, "objType", 0}, {6, "hl", 0}, {6, "ll", 0}, {6, "copyGroupName", 0}, {6, "mgmtClassName", 0}, {6, "owner", 0}, {6, "descr", 0}, {7, "objInfo", 0}, {12, "sizeEstimateHi", 0}, {12, "sizeEstimateLo", 0}, {5, "archiveDate", 0}, {1, "spaceWait", 0}, {1, "mountWait", 0}, {10, "clientEncrKey", 4}, {0, nullptr, 0}};
// Shares the start of BackUpd up to byte 23, but objInfo comes there and owner only at 31, behind
// attrLength. Reading it with the BackUpd layout would swap the two. The end is 43.
const verbFieldDesc BackUpdAttr_flds[] = {{12, "fsID", 0}, {1, "objType", 0}, {6, "hl", 0}, {6, "ll", 0}, {12, "copyGroup", 0}, {2, "actionVector", 0}, {7, "objInfo", 0}, {12, "attrLength", 0}, {6, "owner", 0}, {6, "extObjId", 0}, {7, "extObjToken", 0}, {0, nullptr, 0}};
// No copy group here: the new hl and ll descriptors follow the old ones directly at 17 and 21. The
// end is 25.
const verbFieldDesc BackRename_flds[] = {{12, "fsID", 0}, {1, "objType", 0}, {6, "hl", 0}, {6, "ll", 0}, {6, "newhl", 0}, {6, "newll", 0}, {0, nullptr, 0}};
// A version byte in front moves the BackRename fields one byte up, and two flag bytes follow them
// at 26 and 27. The list ends at 28 and the row says 43.
const verbFieldDesc BackRenameEnhanced_flds[] = {{1, "version", 0}, {12, "fsID", 0}, {1, "objType", 0}, {6, "hl", 0}, {6, "ll", 0}, {6, "newhl", 0}, {6, "newll", 0}, {1, "merge", 0}, {1, "forceMerge", 0}, {0, nullptr, 0}};
// The old object is given by number at 10 and 14, so just the new hl and ll are sent, at 18 and
// 22. The list ends at 26, 16 bytes before the row's 42.
const verbFieldDesc ArchRename_flds[] = {{1, "version", 0}, {12, "fsID", 0}, {1, "objType", 0}, {12, "versIdHi", 0}, {12, "versIdLo", 0}, {6, "newhl", 0}, {6, "newll", 0}, {0, nullptr, 0}};
// Four dates of seven bytes fill 34 to 61, lower before upper bound for insertion and then
// expiration. descr and the defunct byte follow, and the end is 62 + 4 + 1 = 67.
const verbFieldDesc ArchQry_flds[] = {{6, "node", 0}, {12, "fsID", 0}, {1, "objType", 0}, {6, "hl", 0}, {6, "ll", 0}, {12, "copyGroup", 0}, {12, "mgmtClass", 0}, {6, "owner", 0}, {1, "ordering", 0}, {5, "insDateLowerBound", 0}, {5, "insDateUpperBound", 0}, {5, "expDateLowerBound", 0}, {5, "expDateUpperBound", 0}, {6, "descr", 0}, {1, "defunct", 0}, {0, nullptr, 0}};
// Three descriptors and two dates: 4 + 12 + 14 = 30. The order is descr before owner. The row says
// 46, which leaves 16 bytes unlisted.
const verbFieldDesc ArchDescQry_flds[] = {{6, "node", 0}, {6, "descr", 0}, {6, "owner", 0}, {5, "insDateLowerBound", 0}, {5, "insDateUpperBound", 0}, {0, nullptr, 0}};
// One number and one byte, 4 + 4 + 1 = 9. No node is named, unlike in BackQry.
const verbFieldDesc BackActiveQry_flds[] = {{12, "fsID", 0}, {1, "objType", 0}, {0, nullptr, 0}};
// Three single bytes, objState, defunct and ordering, lie at 33, 34 and 35; the seven-byte date
// ends the list at 43. BackQryEnhanced3 orders these fields differently.
const verbFieldDesc BackQry_flds[] = {{6, "node", 0}, {12, "fsID", 0}, {1, "objType", 0}, {6, "hl", 0}, {6, "ll", 0}, {12, "copyGroup", 0}, {12, "mgmtClass", 0}, {6, "owner", 0}, {1, "objState", 0}, {1, "defunct", 0}, {1, "ordering", 0}, {5, "pitRestDate", 0}, {0, nullptr, 0}};
// The action byte at 13 stands between the object type and the two dates at 14 and 21. The list
// ends at 28 and the row says 44.
const verbFieldDesc PITReconQry_flds[] = {{6, "node", 0}, {12, "fsID", 0}, {1, "objType", 0}, {1, "action", 0}, {5, "fromDate", 0}, {5, "toDate", 0}, {0, nullptr, 0}};
// The group leader number is at 18 and 22, behind groupType at 17. There is an hl descriptor but
// no ll. The fields end at 36, 7 bytes before the row's 43.
const verbFieldDesc BackQryGroups_flds[] = {{1, "version", 0}, {6, "node", 0}, {12, "fsID", 0}, {6, "owner", 0}, {1, "groupType", 0}, {12, "grpLeaderHi", 0}, {12, "grpLeaderLo", 0}, {1, "objType", 0}, {6, "hl", 0}, {1, "objState", 0}, {12, "tocSetToken", 0}, {0, nullptr, 0}};
// dirDelimiter is one raw byte at 16, so codePage starts at 17 and the four size words at 19. They
// end at 35, as in the row.
const verbFieldDesc FSAdd_flds[] = {{6, "fsName", 0}, {6, "fsType", 0}, {7, "fsInfo", 0}, {10, "dirDelimiter", 1}, {2, "codePage", 0}, {12, "occupancyHi", 0}, {12, "occupancyLo", 0}, {12, "capacityHi", 0}, {12, "capacityLo", 0}, {0, nullptr, 0}};
// fsID and actionVector come in front, and there is no codePage: the size words start right behind
// dirDelimiter at 23 and end at 39.
const verbFieldDesc FSUpd_flds[] = {{12, "fsID", 0}, {2, "actionVector", 0}, {6, "fsName", 0}, {6, "fsType", 0}, {7, "fsInfo", 0}, {10, "dirDelimiter", 1}, {12, "occupancyHi", 0}, {12, "occupancyLo", 0}, {12, "capacityHi", 0}, {12, "capacityLo", 0}, {0, nullptr, 0}};
// One number and one byte give 9, the same shape as BackActiveQry under another code.
const verbFieldDesc FSDel_flds[] = {{12, "fsID", 0}, {1, "repository", 0}, {0, nullptr, 0}};
// Two descriptors, node at 4 and file space name at 8, ending at 12.
const verbFieldDesc FSQry_flds[] = {{6, "node", 0}, {6, "fsName", 0}, {0, nullptr, 0}};
// fsID at 8 comes after the name descriptor, not before it as in FSUpd. The two backup dates take
// 23 to 36 and the four size words 37 to 52, which gives the row's 53.
const verbFieldDesc FSQryResp_flds[] = {{6, "fsName", 0}, {12, "fsID", 0}, {6, "fsType", 0}, {7, "fsInfo", 0}, {10, "dirDelimiter", 1}, {2, "codePage", 0}, {5, "backStartDate", 0}, {5, "backCompleteDate", 0}, {12, "occupancyHi", 0}, {12, "occupancyLo", 0}, {12, "capacityHi", 0}, {12, "capacityLo", 0}, {0, nullptr, 0}};
// Repeats FSQryResp up to 53, then adds a date, a state byte, another date and two four-byte
// counts: 53 + 7 + 1 + 7 + 4 + 4 = 76. Extending it at the end keeps the shared offsets.
const verbFieldDesc FSQryRespEnhanced_flds[] = {{6, "fsName", 0}, {12, "fsID", 0}, {6, "fsType", 0}, {7, "fsInfo", 0}, {10, "dirDelimiter", 1}, {2, "codePage", 0}, {5, "backStartDate", 0}, {5, "backCompleteDate", 0}, {12, "occupancyHi", 0}, {12, "occupancyLo", 0}, {12, "capacityHi", 0}, {12, "capacityLo", 0}, {5, "incrImageDate", 0}, {1, "fsRenameState", 0}, {5, "deletionDate", 0}, {12, "maxPathLength", 0}, {12, "objectCount", 0}, {0, nullptr, 0}};
// The object number is at 29 and 33 and the restore order at 37 and 41. The two dates start at 46
// and 53, and defunct stands at 64, before the last descriptor. The end is 69.
const verbFieldDesc ArchQryResp_flds[] = {{12, "fsID", 0}, {1, "objType", 0}, {6, "hl", 0}, {6, "ll", 0}, {12, "copyGroup", 0}, {12, "mgmtClass", 0}, {6, "owner", 0}, {12, "versIdHi", 0}, {12, "versIdLo", 0}, {12, "restoreOrderHi", 0}, {12, "restoreOrderLo", 0}, {1, "mediaClass", 0}, {5, "insDate", 0}, {5, "expDate", 0}, {6, "descr", 0}, {1, "defunct", 0}, {7, "objInfo", 0}, {0, nullptr, 0}};
// Five restore order words instead of two push mediaClass from 45 to 57 and what follows by the
// same 12 bytes. With the two retention bytes the list ends at 83, and the row says 97.
const verbFieldDesc ArchQryRespEnhanced2_flds[] = {{12, "fsID", 0}, {1, "objType", 0}, {6, "hl", 0}, {6, "ll", 0}, {12, "copyGroup", 0}, {12, "mgmtClass", 0}, {6, "owner", 0}, {12, "versIdHi", 0}, {12, "versIdLo", 0}, {12, "restoreOrder1", 0}, {12, "restoreOrder2", 0}, {12, "restoreOrder3", 0}, {12, "restoreOrder4", 0}, {12, "restoreOrder5", 0}, {1, "mediaClass", 0}, {5, "insDate", 0}, {5, "expDate", 0}, {6, "descr", 0}, {1, "defunct", 0}, {7, "objInfo", 0}, {1, "retentionInitiated", 0}, {1, "objHeld", 0}, {0, nullptr, 0}};
// fsId stands at 12 between descriptors, and the date at 20 is followed by one version byte and
// the code page at 28. The list ends at 30; the row says 44.
const verbFieldDesc ArchDescQryResp_flds[] = {{6, "descr", 0}, {6, "fsName", 0}, {12, "fsId", 0}, {6, "owner", 0}, {5, "insDate", 0}, {1, "descrVer", 0}, {2, "codePage", 0}, {0, nullptr, 0}};
// One byte and five four-byte fields: 4 + 1 + 20 = 25. The repository byte in front puts the
// others on odd offsets.
const verbFieldDesc AuthDef_flds[] = {{1, "repository", 0}, {6, "node", 0}, {6, "owner", 0}, {12, "fsId", 0}, {6, "hl", 0}, {6, "ll", 0}, {0, nullptr, 0}};
// Version and codePage are inserted behind repository, so node moves from 5 in AuthDef to 8. The
// list ends at 28 and the row says 44.
const verbFieldDesc AuthDefEnhanced_flds[] = {{1, "repository", 0}, {1, "version", 0}, {2, "codePage", 0}, {6, "node", 0}, {6, "owner", 0}, {12, "fsId", 0}, {6, "hl", 0}, {6, "ll", 0}, {0, nullptr, 0}};
// The rule number alone, 4 + 4 = 8. It is the value the query replies carry as ruleNum.
const verbFieldDesc AuthDel_flds[] = {{12, "ruleNum", 0}, {0, nullptr, 0}};
// ruleNum in front of the AuthDef fields: 25 + 4 = 29, with the fields otherwise in the same
// order.
const verbFieldDesc AuthQryResp_flds[] = {{12, "ruleNum", 0}, {1, "repository", 0}, {6, "node", 0}, {6, "owner", 0}, {12, "fsId", 0}, {6, "hl", 0}, {6, "ll", 0}, {0, nullptr, 0}};
// The version byte precedes ruleNum, and codePage stands at 18, behind the owner and not ahead of
// the node as in AuthDefEnhanced. The list ends at 32 and the row says 48.
const verbFieldDesc AuthQryRespEnhanced_flds[] = {{1, "version", 0}, {12, "ruleNum", 0}, {1, "repository", 0}, {6, "node", 0}, {6, "owner", 0}, {2, "codePage", 0}, {12, "fsId", 0}, {6, "hl", 0}, {6, "ll", 0}, {0, nullptr, 0}};
// Neither fsID nor object type is returned; BackActiveQry sends both with the request. The sum is
// 4 + 20 + 7 + 1 + 4 = 36.
const verbFieldDesc BackActiveQryResp_flds[] = {{6, "hl", 0}, {6, "ll", 0}, {12, "copyGroup", 0}, {12, "mgmtClass", 0}, {6, "owner", 0}, {5, "insDate", 0}, {1, "defunct", 0}, {7, "objInfo", 0}, {0, nullptr, 0}};
// Follows ArchQryResp up to mediaClass at 45, then puts objState at 46 before the dates, and there
// is no descr. The end is 66.
const verbFieldDesc BackQryResp_flds[] = {{12, "fsID", 0}, {1, "objType", 0}, {6, "hl", 0}, {6, "ll", 0}, {12, "copyGroup", 0}, {12, "mgmtClass", 0}, {6, "owner", 0}, {12, "versIdHi", 0}, {12, "versIdLo", 0}, {12, "restoreOrderHi", 0}, {12, "restoreOrderLo", 0}, {1, "mediaClass", 0}, {1, "objState", 0}, {5, "insDate", 0}, {5, "expDate", 0}, {1, "defunct", 0}, {7, "objInfo", 0}, {0, nullptr, 0}};
// The five restore order words start at 37 and move mediaClass to 57. Apart from them the order is
// that of BackQryResp. The list ends at 78 and the variable area starts at 94, so 16 bytes are
// unlisted.
const verbFieldDesc BackQryRespEnhanced2_flds[] = {{12, "fsID", 0}, {1, "objType", 0}, {6, "hl", 0}, {6, "ll", 0}, {12, "copyGroup", 0}, {12, "mgmtClass", 0}, {6, "owner", 0}, {12, "versIdHi", 0}, {12, "versIdLo", 0}, {12, "restoreOrder1", 0}, {12, "restoreOrder2", 0}, {12, "restoreOrder3", 0}, {12, "restoreOrder4", 0}, {12, "restoreOrder5", 0}, {1, "mediaClass", 0}, {1, "objState", 0}, {5, "insDate", 0}, {5, "expDate", 0}, {1, "defunct", 0}, {7, "objInfo", 0}, {0, nullptr, 0}};
// Repeats the previous list up to 78 and adds the group number, a second set of five order words
// for the base object from 87, and the group details. baseObjInfo is marked 6 here but 7 in
// PITReconQryRespEnh; both take four bytes. The list ends at 121 and the row says 131.
const verbFieldDesc BackQryRespEnhanced3_flds[] = {{12, "fsID", 0}, {1, "objType", 0}, {6, "hl", 0}, {6, "ll", 0}, {12, "copyGroup", 0}, {12, "mgmtClass", 0}, {6, "owner", 0}, {12, "versIdHi", 0}, {12, "versIdLo", 0}, {12, "restoreOrder1", 0}, {12, "restoreOrder2", 0}, {12, "restoreOrder3", 0}, {12, "restoreOrder4", 0}, {12, "restoreOrder5", 0}, {1, "mediaClass", 0}, {1, "objState", 0}, {5, "insDate", 0}, {5, "expDate", 0}, {1, "defunct", 0}, {7, "objInfo", 0}, {1, "groupType", 0}, {12, "groupObjIdHi", 0}, {12, "groupObjIdLo", 0}, {12, "baseRestoreOrder1", 0}, {12, "baseRestoreOrder2", 0}, {12, "baseRestoreOrder3", 0}, {12, "baseRestoreOrder4", 0}, {12, "baseRestoreOrder5", 0}, {6, "baseObjInfo", 0}, {1, "isGroupLeader", 0}, {1, "tocStatus", 0}, {7, "groupInfo", 0}, {12, "objFlags", 0}, {0, nullptr, 0}};
// The action byte at 4 comes first, then the name and the object number at 13 and 17. The five
// order words end at 41 and objInfo at 45; the row says 61.
const verbFieldDesc PITReconQryResp_flds[] = {{1, "action", 0}, {6, "hl", 0}, {6, "ll", 0}, {12, "objIdHi", 0}, {12, "objIdLo", 0}, {12, "restoreOrder1", 0}, {12, "restoreOrder2", 0}, {12, "restoreOrder3", 0}, {12, "restoreOrder4", 0}, {12, "restoreOrder5", 0}, {7, "objInfo", 0}, {0, nullptr, 0}};
// Repeats PITReconQryResp up to 45 and appends the types, the group number and the base object's
// fields, ending at 79. The object type thus comes late, at 45. The row says 99.
const verbFieldDesc PITReconQryRespEnh_flds[] = {{1, "action", 0}, {6, "hl", 0}, {6, "ll", 0}, {12, "objIdHi", 0}, {12, "objIdLo", 0}, {12, "restoreOrder1", 0}, {12, "restoreOrder2", 0}, {12, "restoreOrder3", 0}, {12, "restoreOrder4", 0}, {12, "restoreOrder5", 0}, {7, "objInfo", 0}, {1, "objType", 0}, {1, "groupType", 0}, {12, "groupObjIdHi", 0}, {12, "groupObjIdLo", 0}, {12, "baseRestoreOrder1", 0}, {12, "baseRestoreOrder2", 0}, {12, "baseRestoreOrder3", 0}, {12, "baseRestoreOrder4", 0}, {12, "baseRestoreOrder5", 0}, {7, "baseObjInfo", 0}, {0, nullptr, 0}};
// One byte behind the 12-byte header gives 13.
const verbFieldDesc StreamMarker_flds[] = {{1, "type", 0}, {0, nullptr, 0}};
// dataOffset is a two-byte field at 13, and the digest is reached through the descriptor at 15, so
// the digest itself does not count in the row's 19.
const verbFieldDesc EndDataStream_flds[] = {{1, "version", 0}, {2, "dataOffset", 0}, {7, "MD5Value", 0}, {0, nullptr, 0}};
// action is two bytes at 12, so groupType and version follow at 14 and 15 and the words after them
// start at 16. The list ends at 32, before a variable area at 47.
const verbFieldDesc GroupHandler_flds[] = {{2, "action", 0}, {1, "groupType", 0}, {1, "version", 0}, {12, "leaderIdHi", 0}, {12, "leaderIdLo", 0}, {12, "objCount", 0}, {7, "objList", 0}, {0, nullptr, 0}};
// The date stands before the object number here, at 42, and defunct and ordering come behind
// groupType, unlike in BackQry. With the 12-byte header the list ends at 64 and the row says 80.
const verbFieldDesc BackQryEnhanced3_flds[] = {{6, "node", 0}, {12, "fsID", 0}, {1, "objType", 0}, {6, "hl", 0}, {6, "ll", 0}, {12, "copyGroup", 0}, {12, "mgmtClass", 0}, {6, "owner", 0}, {1, "objState", 0}, {5, "pitRestDate", 0}, {12, "versIdHi", 0}, {12, "versIdLo", 0}, {1, "groupType", 0}, {1, "defunct", 0}, {1, "ordering", 0}, {12, "tocSetToken", 0}, {0, nullptr, 0}};
// The pool name descriptor at 15 precedes chunkLength at 19 and the hash at 23. The sum is 12 + 1
// + 2 + 4 + 4 + 4 = 27.
const verbFieldDesc DedupChunkQry_flds[] = {{1, "version", 0}, {2, "dataOffset", 0}, {6, "storagePoolName", 0}, {12, "chunkLength", 0}, {7, "SHAvalue", 0}, {0, nullptr, 0}};
// The pool name moves to the end, so chunkLength is at 15 and the hash at 19, four bytes lower
// than in the request. The found byte at 23 makes the end 28.
const verbFieldDesc DedupChunkQryResp_flds[] = {{1, "version", 0}, {2, "dataOffset", 0}, {12, "chunkLength", 0}, {7, "SHAvalue", 0}, {1, "found", 0}, {6, "storagePoolName", 0}, {0, nullptr, 0}};
// The FSUpd fields come first in the same order, then a date, a flag byte and two four-byte
// counts, which together take 16 bytes. They are the fields to keep in step when FSUpd changes.
const verbFieldDesc FSUpdEx_flds[] = {{12, "fsID", 0}, {2, "actionVector", 0}, {6, "fsName", 0}, {6, "fsType", 0}, {7, "fsInfo", 0}, {10, "dirDelimiter", 1}, {12, "occupancyHi", 0}, {12, "occupancyLo", 0}, {12, "capacityHi", 0}, {12, "capacityLo", 0}, {5, "dateTimeStamp", 0}, {1, "dateTimeInGMT", 0}, {12, "maxPathLength", 0}, {12, "objectCount", 0}, {0, nullptr, 0}};
// FSQry with a version byte in front and tocSetToken behind. The descriptors lie at 13 and 17, the
// list ends at 25, and the row says 41.
const verbFieldDesc FSQryEnhanced_flds[] = {{1, "version", 0}, {6, "node", 0}, {6, "fsName", 0}, {12, "tocSetToken", 0}, {0, nullptr, 0}};
// Two descriptors follow the version byte, then the two-byte serverAffinityID at 21. The list ends
// at 23, 8 bytes before the row's 31.
const verbFieldDesc ProxyNodeBegin_flds[] = {{1, "proxBegVer", 0}, {6, "targetNode", 0}, {6, "platform", 0}, {2, "serverAffinityID", 0}, {0, nullptr, 0}};
// Many fields also occur in SignOnResp and SignOnEResp, but in another order, so offsets cannot be
// carried over. opRc is at 14, the five single bytes from compression on at 24 to 28, and
// eventVector at 36. The list ends at 43 and the row says 50.
const verbFieldDesc ProxyNodeOpResp_flds[] = {{1, "verbVer", 0}, {1, "opType", 0}, {2, "opRc", 0}, {6, "nodeName", 0}, {6, "platform", 0}, {1, "compression", 0}, {1, "encryption", 0}, {1, "archDel", 0}, {1, "backDel", 0}, {1, "disasterBackDel", 0}, {2, "txnGroupLimit", 0}, {1, "subfileBackup", 0}, {1, "autofsrename", 0}, {2, "maxNumMP", 0}, {1, "protocol", 0}, {7, "eventVector", 0}, {2, "serverAffinityID", 0}, {1, "distDedup", 0}, {0, nullptr, 0}};
// One version byte ends the list at 13, yet the row says 25; 12 bytes before the variable area
// have no entry.
const verbFieldDesc ProxyNodeEnd_flds[] = {{1, "proxEndVer", 0}, {0, nullptr, 0}};
// Two single bytes and a descriptor: 12 + 1 + 1 + 4 = 18. The row says 26, 8 bytes further.
const verbFieldDesc ProxyNodeQry_flds[] = {{1, "proxQryVer", 0}, {1, "qryType", 0}, {6, "targetNode", 0}, {0, nullptr, 0}};
// The two-byte opRc at 13 is followed by four descriptors at 15, 19, 23 and 27 and the address
// type at 31. The list ends at 32 and the row says 48.
const verbFieldDesc ProxyNodeQryResp_flds[] = {{1, "proxQryRVer", 0}, {2, "opRc", 0}, {6, "authTargetNode", 0}, {6, "peerTargetNode", 0}, {6, "hlAddress", 0}, {6, "llAddress", 0}, {1, "addrType", 0}, {0, nullptr, 0}};
// The two address descriptors and the type byte come in the order they have in ProxyNodeQryResp,
// but start at 13. The list ends at 22 and the row says 38.
const verbFieldDesc RegisterCad_flds[] = {{1, "registerCadVer", 0}, {6, "hlAddress", 0}, {6, "llAddress", 0}, {1, "addrType", 0}, {0, nullptr, 0}};
// opRC takes four bytes here, against the two of opRc in the proxy node replies. The list ends at
// 17 and the row says 33.
const verbFieldDesc RegisterCadResp_flds[] = {{1, "regCadRespVer", 0}, {12, "opRC", 0}, {0, nullptr, 0}};
// The descriptor at 14 points to the whole list of numbers, so the fixed part does not grow with
// its length. The list ends at 18 and the row says 38.
const verbFieldDesc ObjectSignal_flds[] = {{1, "version", 0}, {1, "signalType", 0}, {7, "versIdList", 0}, {0, nullptr, 0}};
} // namespace

// clang-format off
// Restore queries, object sets and remote operations.
const verbFieldDesc RestoreQry_flds[] = {{6, "node", 0}, {6, "owner", 0}, {0, nullptr, 0}};
// Two dates start at 17 and 24, four request bytes follow at 31 to 34, then count and start as
// two-byte fields at 35 and 37. sessionNum ends the list at 57; the row says 65.
const verbFieldDesc RestoreQryResp_flds[] = {{6, "node", 0}, {12, "fsID", 0}, {1, "objType", 0}, {6, "owner", 0}, {5, "restStartTime", 0}, {5, "pitRestDate", 0}, {1, "requestMigrInfo", 0}, {1, "confirmsRequested", 0}, {1, "aclInfoRequested", 0}, {1, "mountWait", 0}, {2, "qualifierCount", 0}, {2, "qualifierStart", 0}, {1, "includeTopDir", 0}, {1, "restart", 0}, {12, "maxTxnByteLimit", 0}, {12, "minFileSize", 0}, {7, "options", 0}, {12, "sessionNum", 0}, {0, nullptr, 0}};
// Same order as RestoreQryResp, but qualifierStart has four bytes instead of two and the header 12
// instead of 4. The list therefore ends at 57 + 2 + 8 = 67, and the row says 75.
const verbFieldDesc RestoreQryEnhResp_flds[] = {{6, "node", 0}, {12, "fsID", 0}, {1, "objType", 0}, {6, "owner", 0}, {5, "restStartTime", 0}, {5, "pitRestDate", 0}, {1, "requestMigrInfo", 0}, {1, "confirmsRequested", 0}, {1, "aclInfoRequested", 0}, {1, "mountWait", 0}, {2, "qualifierCount", 0}, {12, "qualifierStart", 0}, {1, "includeTopDir", 0}, {1, "restart", 0}, {12, "maxTxnByteLimit", 0}, {12, "minFileSize", 0}, {7, "options", 0}, {12, "sessionNum", 0}, {0, nullptr, 0}};
// One date instead of the two in RestoreQryResp, so the request bytes start at 24. Behind the
// options descriptor come processLAN, a date and a name descriptor: 46 + 1 + 7 + 4 = 58, as in the
// row.
const verbFieldDesc NoQueryRestore_flds[] = {{6, "node", 0}, {12, "fsID", 0}, {1, "objType", 0}, {6, "owner", 0}, {5, "pitRestDate", 0}, {1, "requestMigrInfo", 0}, {1, "confirmsRequested", 0}, {1, "aclInfoRequested", 0}, {1, "mountWait", 0}, {2, "qualifierCount", 0}, {2, "qualifierStart", 0}, {1, "includeTopDir", 0}, {1, "restart", 0}, {12, "maxTxnByteLimit", 0}, {12, "minFileSize", 0}, {7, "options", 0}, {1, "processLAN", 0}, {5, "timeStamp", 0}, {6, "stAgentName", 0}, {0, nullptr, 0}};
// NoQueryRestore behind the longer header and a version byte, which moves its fields up by 8 + 1 =
// 9. qualifierStart stays at two bytes. The list ends at 58 + 9 = 67 and the row says 91.
const verbFieldDesc NoQueryRestoreEnh_flds[] = {{1, "version", 0}, {6, "node", 0}, {12, "fsID", 0}, {1, "objType", 0}, {6, "owner", 0}, {5, "pitRestDate", 0}, {1, "requestMigrInfo", 0}, {1, "confirmsRequested", 0}, {1, "aclInfoRequested", 0}, {1, "mountWait", 0}, {2, "qualifierCount", 0}, {2, "qualifierStart", 0}, {1, "includeTopDir", 0}, {1, "restart", 0}, {12, "maxTxnByteLimit", 0}, {12, "minFileSize", 0}, {7, "options", 0}, {1, "processLAN", 0}, {5, "timeStamp", 0}, {6, "stAgentName", 0}, {0, nullptr, 0}};
// Two owners are named: setNode and setOwner at 13 and 17, and node and owner at 26 and 30. Mixing
// them up would keep the sizes but change the meaning. The list ends at 70 and the variable area
// starts at 105.
const verbFieldDesc ObjectNoQueryRestore_flds[] = {{1, "version", 0}, {6, "setNode", 0}, {6, "setOwner", 0}, {6, "objectSetName", 0}, {1, "objectSetType", 0}, {6, "node", 0}, {6, "owner", 0}, {1, "objType", 0}, {6, "fsName", 0}, {6, "hl", 0}, {6, "ll", 0}, {5, "pitDate", 0}, {1, "includeTopDir", 0}, {1, "confirmsRequested", 0}, {12, "minFileSize", 0}, {12, "maxTxnByteLimit", 0}, {1, "lastRequested", 0}, {12, "tocSetToken", 0}, {1, "dataType", 0}, {0, nullptr, 0}};
// tocSetToken at 14 is followed by a status byte at 18 and the two-byte reason at 19.
// percentComplete and the two-byte delay bring the end to 24, as in the row.
const verbFieldDesc LoadTocResp_flds[] = {{2, "verbVersion", 0}, {12, "tocSetToken", 0}, {1, "status", 0}, {2, "abortReasonCode", 0}, {1, "percentComplete", 0}, {2, "statusQryDelay", 0}, {0, nullptr, 0}};
// The four dates fill 30 to 57 in the same order as in ArchQry. Two single bytes follow, so the
// list ends at 60, and the row says 90.
const verbFieldDesc ObjectSetQuery_flds[] = {{1, "version", 0}, {6, "node", 0}, {6, "owner", 0}, {6, "objectSetName", 0}, {1, "objectSetType", 0}, {6, "descr", 0}, {5, "insDateLowerBound", 0}, {5, "insDateUpperBound", 0}, {5, "expDateLowerBound", 0}, {5, "expDateUpperBound", 0}, {1, "objectSetDataType", 0}, {1, "tocReqd", 0}, {0, nullptr, 0}};
// The own object number is at 58 and 62, the base object's at 84 and 88, with four descriptors
// from owner to serverName's neighbours in between; keep the pairs apart when adding fields. The
// list ends at 97 and the row says 122.
const verbFieldDesc ObjectSetInsNorm_flds[] = {{1, "version", 0}, {6, "nodeName", 0}, {6, "platform", 0}, {6, "domainName", 0}, {6, "objectSetName", 0}, {1, "objectSetType", 0}, {1, "tocExists", 0}, {6, "fsNameList", 0}, {6, "descr", 0}, {6, "command", 0}, {6, "langAttr", 0}, {12, "retention", 0}, {5, "generationDate", 0}, {12, "objIdHi", 0}, {12, "objIdLo", 0}, {6, "owner", 0}, {6, "copyGroupName", 0}, {6, "mgmtClassName", 0}, {6, "serverName", 0}, {1, "protocol", 0}, {1, "dataType", 0}, {12, "baseObjIdHi", 0}, {12, "baseObjIdLo", 0}, {6, "nodeNmList", 0}, {1, "baseDataType", 0}, {0, nullptr, 0}};
// The same leading fields as ObjectNoQueryRestore up to the ll descriptor, ending at 47; that verb
// then goes on with the restore settings. The row says 79.
const verbFieldDesc ObjectSetContentsQuery_flds[] = {{1, "version", 0}, {6, "setNode", 0}, {6, "setOwner", 0}, {6, "objectSetName", 0}, {1, "objectSetType", 0}, {6, "node", 0}, {6, "owner", 0}, {1, "objType", 0}, {6, "fsName", 0}, {6, "hl", 0}, {6, "ll", 0}, {0, nullptr, 0}};
// Its code 0xba has the short header, so the three descriptors start at 4 and the two type bytes
// lie at 16 and 17. The list ends at 18 while the row says 49.
const verbFieldDesc FSObjectSetQry_flds[] = {{6, "node", 0}, {6, "fsName", 0}, {6, "objSetName", 0}, {1, "volType", 0}, {1, "dataType", 0}, {0, nullptr, 0}};
// A two-byte verbVersion puts the descriptors at 14 and 18. The list ends at 22 and the row says
// 38, 16 bytes later.
const verbFieldDesc ObjectSetforFSQuery_flds[] = {{2, "verbVersion", 0}, {6, "node", 0}, {6, "fsName", 0}, {0, nullptr, 0}};
// Node, descr and owner at 5, 9 and 13, then the two insertion dates at 17 and 24. There are no
// expiration dates, unlike in ObjectSetQuery. The list ends at 33 and the row says 48.
const verbFieldDesc ObjectDescQry_flds[] = {{1, "version", 0}, {6, "node", 0}, {6, "descr", 0}, {6, "owner", 0}, {5, "insDateLowerBound", 0}, {5, "insDateUpperBound", 0}, {1, "objectSetType", 0}, {1, "objectSetDataType", 0}, {0, nullptr, 0}};
// descr comes before owner, as in the query. The date at 13 is followed by three single bytes at
// 20 to 22, the last two in the query's order. The list ends at 23 and the row says 38.
const verbFieldDesc ObjectDescQryResp_flds[] = {{1, "version", 0}, {6, "descr", 0}, {6, "owner", 0}, {5, "insDate", 0}, {1, "descrVer", 0}, {1, "objectSetType", 0}, {1, "objectSetDataType", 0}, {0, nullptr, 0}};
// Two descriptors at 14 and 18 behind the version and type bytes, ending at 22. The row says 38,
// so 16 bytes stay unlisted.
const verbFieldDesc GetVolumeInfoResp_flds[] = {{1, "version", 0}, {1, "volumeType", 0}, {6, "volumeName", 0}, {7, "recSpecs", 0}, {0, nullptr, 0}};
// The session number and start time are also in the restore query replies, there in the opposite
// order and apart from each other. The list ends at 4 + 4 + 7 = 15 and the row says 26.
const verbFieldDesc CancelRestore_flds[] = {{12, "sessionNum", 0}, {5, "restStartTime", 0}, {0, nullptr, 0}};
// The fields before diskList end at 25. It is the sole entry marked 11 in these lists, so no other
// row can be used to check its width.
const verbFieldDesc RemoteOpInit_flds[] = {{2, "verbVersion", 0}, {1, "remoteMoverType", 0}, {1, "operation", 0}, {1, "mountWait", 0}, {6, "destinationPool", 0}, {6, "nodeName", 0}, {11, "diskList", 0}, {0, nullptr, 0}};
// Two two-byte fields give 12 + 2 + 2 = 16, as in the row.
const verbFieldDesc RemoteOpInitResp_flds[] = {{2, "verbVersion", 0}, {2, "resultCode", 0}, {0, nullptr, 0}};
// The node name descriptor at 14 ends the list at 18. The variable area starts at 50, so 32 bytes
// before it have no entry.
const verbFieldDesc RemoteOpEndDef_flds[] = {{2, "verbVersion", 0}, {6, "nodeName", 0}, {0, nullptr, 0}};
// Six descriptors name source and destination at 31 to 54, followed by the total as Hi and Lo.
// procToken at 25 is a field that the progress and cancel requests also carry. The list ends at 74
// and the row says 105.
const verbFieldDesc RemoteOpEndDefResp_flds[] = {{2, "verbVersion", 0}, {12, "processID", 0}, {5, "procStartTime", 0}, {7, "procToken", 0}, {1, "remoteMoverType", 0}, {1, "operationType", 0}, {6, "sourceFsName", 0}, {6, "sourceHL", 0}, {6, "sourceLL", 0}, {6, "destFsName", 0}, {6, "destHL", 0}, {6, "destLL", 0}, {12, "totalBytesInOpHi", 0}, {12, "totalBytesInOpLo", 0}, {6, "nodeName", 0}, {6, "initiatingAdmin", 0}, {1, "status", 0}, {1, "abortReasonCode", 0}, {1, "valuesToIgnore", 0}, {0, nullptr, 0}};
// The token descriptor at 14 identifies the operation; no node name is sent. The list ends at 18
// and the row says 50.
const verbFieldDesc RemoteOpProgress_flds[] = {{2, "verbVersion", 0}, {7, "procToken", 0}, {0, nullptr, 0}};
// bytesMovedHi and bytesMovedLo are at 29 and 33, behind elapsedTime at 25. Three single bytes and
// the two-byte delay give 37 + 3 + 2 = 42, so this list fills the fixed part completely.
const verbFieldDesc RemoteOpProgressResp_flds[] = {{2, "verbVersion", 0}, {12, "processID", 0}, {5, "procEndTime", 0}, {12, "elapsedTime", 0}, {12, "bytesMovedHi", 0}, {12, "bytesMovedLo", 0}, {1, "status", 0}, {1, "abortReasonCode", 0}, {1, "percentComplete", 0}, {2, "statusQryDelay", 0}, {0, nullptr, 0}};
// Node name at 14 and one type byte at 18, ending at 19, against 51 in the row.
const verbFieldDesc RemoteOpQry_flds[] = {{2, "verbVersion", 0}, {6, "nodeName", 0}, {1, "remoteMoverType", 0}, {0, nullptr, 0}};
// procToken precedes processID here, the reverse of RemoteOpEndDefResp. The bytes moved come
// before the total, both with Hi ahead of Lo, from 59 to 74. The list ends at 86 and the row says
// 117.
const verbFieldDesc RemoteOpQryResp_flds[] = {{2, "verbVersion", 0}, {7, "procToken", 0}, {12, "processID", 0}, {5, "procStartTime", 0}, {1, "remoteMoverType", 0}, {1, "operationType", 0}, {6, "sourceFsName", 0}, {6, "sourceHL", 0}, {6, "sourceLL", 0}, {6, "destFsName", 0}, {6, "destHL", 0}, {6, "destLL", 0}, {12, "elapsedTime", 0}, {12, "bytesMovedHi", 0}, {12, "bytesMovedLo", 0}, {12, "totalBytesInOpHi", 0}, {12, "totalBytesInOpLo", 0}, {6, "nodeName", 0}, {1, "status", 0}, {1, "percentComplete", 0}, {6, "initiatingAdmin", 0}, {1, "valuesToIgnore", 0}, {0, nullptr, 0}};
// Only verbVersion is described, up to byte 14, though the row puts the variable area at 47. The
// 33 bytes between are not shown by name.
const verbFieldDesc RemoteRefNDMPBck_flds[] = {{2, "verbVersion", 0}, {0, nullptr, 0}};
// The three destination descriptors at 14, 18 and 22 use the names they have in the operation
// replies. The list ends at 26 and the row says 58.
const verbFieldDesc RemoteRefNDMPRst_flds[] = {{2, "verbVersion", 0}, {6, "destFsName", 0}, {6, "destHL", 0}, {6, "destLL", 0}, {0, nullptr, 0}};
// The extents lie behind one descriptor at 14, so their number does not alter the fixed part. The
// list ends at 18 and the row says 50.
const verbFieldDesc RemoteDataRef_flds[] = {{2, "verbVersion", 0}, {7, "extentList", 0}, {0, nullptr, 0}};
// The same layout as RemoteOpProgress, token at 14 and variable area at 50; the code 0x21200 alone
// tells a cancel from a progress query.
const verbFieldDesc RemoteOpCancel_flds[] = {{2, "verbVersion", 0}, {7, "procToken", 0}, {0, nullptr, 0}};
// One type byte behind verbVersion ends the list at 15; the row says 48.
const verbFieldDesc QryAuthNodes_flds[] = {{2, "verbVersion", 0}, {1, "nodeType", 0}, {0, nullptr, 0}};
// Three descriptors at 14, 18 and 22, two four-byte day counts at 26 and 30, and the locked byte
// at 34. The list ends at 35 and the row says 67.
const verbFieldDesc QryAuthNodesResp_flds[] = {{2, "verbVersion", 0}, {6, "nodeName", 0}, {6, "platform", 0}, {6, "policyDomain", 0}, {12, "daysSinceLastAccess", 0}, {12, "daysSincePasswordSet", 0}, {1, "locked", 0}, {0, nullptr, 0}};
// The same layout as RemoteOpEndDef, with the node name at 14 and the row at 50.
const verbFieldDesc QryRemoteFS_flds[] = {{2, "verbVersion", 0}, {6, "nodeName", 0}, {0, nullptr, 0}};
// Capacity comes before occupancy here, at 22 and 30, while FSAdd and FSQryResp have occupancy
// first. Copying the order from them would swap the values in the trace. The list ends at 38 and
// the row says 70.
const verbFieldDesc QryRemoteFSResp_flds[] = {{2, "verbVersion", 0}, {6, "fsName", 0}, {6, "fsType", 0}, {12, "capacityHi", 0}, {12, "capacityLo", 0}, {12, "occupancyHi", 0}, {12, "occupancyLo", 0}, {0, nullptr, 0}};
// The idList descriptor at 15 precedes tocSetToken at 19, and mergeActive is the last byte at 23.
// The list ends at 24 and the row says 55.
const verbFieldDesc LoadToc_flds[] = {{2, "verbVersion", 0}, {1, "action", 0}, {7, "idList", 0}, {12, "tocSetToken", 0}, {1, "mergeActive", 0}, {0, nullptr, 0}};
// The object is given both by name, from fsID to ll, and by number at 27 and 31. objState and
// tocSetToken bring the end to 40; the row says 72.
const verbFieldDesc ImageObjRtrv_flds[] = {{2, "verbVersion", 0}, {12, "fsID", 0}, {1, "objType", 0}, {6, "hl", 0}, {6, "ll", 0}, {12, "objIdHi", 0}, {12, "objIdLo", 0}, {1, "objState", 0}, {12, "tocSetToken", 0}, {0, nullptr, 0}};

// A row holds the code, the start of the variable area, the name and the field list. The builders
// and parsers keep their own constants, so a layout change must be made in both places: EventLog
// has 30 here and in EVENT_LOG_VAR_AREA. Rows are not sorted by code (0x8b stands before 0x8a),
// which rules out a binary search. Lists may be shared, as IdentifyResp_flds is by two rows. New
// rows go before the closing row of zeros, and verbTableRows is a separate number that does not
// follow by itself.
const verbTableEntry verbTable[] = {
    {0x88, 12, "ArchDel", ArchDel_flds},
    {0x89, 47, "ArchIns", ArchIns_flds},
    {0x8b, 43, "ArchMigr", ArchMigr_flds},
    {0x8a, 26, "ArchUpd", ArchUpd_flds},
    {0x8c, 21, "BackDel", BackDel_flds},
    {0x8d, 43, "BackIns", BackIns_flds},
    {0xc6, 79, "BackInsEnhanced", BackInsEnhanced_flds},
    {0x8e, 39, "BackMigr", BackMigr_flds},
    {0x8f, 66, "BackInsNorm", BackInsNorm_flds},
    {0xc5, 104, "BackInsNormEnhanced", BackInsNormEnhanced_flds},
    {0x90, 25, "BackRebind", BackRebind_flds},
    {0x91, 31, "BackUpd", BackUpd_flds},
    {0x92, 83, "ArchInsNorm", ArchInsNorm_flds},
    {0x93, 4, "MigrInsNorm", noFields_flds},
    {0x94, 43, "BackUpdAttr", BackUpdAttr_flds},
    {0x95, 4, "VirtVolDel", noFields_flds},
    {0x96, 25, "BackRename", BackRename_flds},
    {0x97, 43, "BackRenameEnhanced", BackRenameEnhanced_flds},
    {0x98, 42, "ArchRename", ArchRename_flds},
    {0x9a, 30, "ObjectDel", ObjectDel_flds},
    {0x99, 4, "BeginBaseObjData", noFields_flds},
    {0x46, 67, "ArchQry", ArchQry_flds},
    {0x45, 46, "ArchDescQry", ArchDescQry_flds},
    {0xb8, 48, "ObjectDescQry", ObjectDescQry_flds},
    {0x60, 9, "BackActiveQry", BackActiveQry_flds},
    {0x47, 43, "BackQry", BackQry_flds},
    {0x4a, 44, "PITReconQry", PITReconQry_flds},
    {0x48, 10, "ObjRtrv", ObjRtrv_flds},
    {0x49, 4, "ObjRtrvPartial", noFields_flds},
    {0x4e, 43, "BackQryGroups", BackQryGroups_flds},
    {0x53, 58, "NoQueryRestore", NoQueryRestore_flds},
    {0x55, 4, "EndNoQueryRestore", noFields_flds},
    {0xa0, 8, "PSQry", PSQry_flds},
    {0xa1, 8, "PSQryResp", PSQryResp_flds},
    {0xa2, 16, "OptQry", OptQry_flds},
    {0xa3, 20, "OptQryResp", OptQryResp_flds},
    {0xb0, 35, "FSAdd", FSAdd_flds},
    {0xb1, 39, "FSUpd", FSUpd_flds},
    {0xb2, 9, "FSDel", FSDel_flds},
    {0xb3, 12, "FSQry", FSQry_flds},
    {0xb4, 53, "FSQryResp", FSQryResp_flds},
    {0xb5, 76, "FSQryRespEnhanced", FSQryRespEnhanced_flds},
    {0xba, 49, "FSObjectSetQry", FSObjectSetQry_flds},
    {0x20, 4, "CSQryPending", noFields_flds},
    {0x21, 4, "CSQryPendResp", noFields_flds},
    {0x22, 4, "CSStartOp", noFields_flds},
    {0x23, 4, "CSResults", noFields_flds},
    {0x24, 4, "CSQrySchedules", noFields_flds},
    {0x25, 4, "CSQrySchedResp", noFields_flds},
    {0x26, 4, "CSSchedPing", noFields_flds},
    {0xa4, 4, "OpenClientSession", noFields_flds},
    {0xa5, 4, "NewClientSession", noFields_flds},
    {0xa6, 4, "CSEndSchedPing", noFields_flds},
    {0xa7, 4, "CSQrySchedRespEnh", noFields_flds},
    {0x30, 50, "MigrIns", MigrIns_flds},
    {0x31, 38, "MigrUpd", MigrUpd_flds},
    {0x32, 32, "MigrRebind", MigrRebind_flds},
    {0x33, 28, "MigrDel", MigrDel_flds},
    {0x34, 26, "MigrQryAll", MigrQryAll_flds},
    {0x35, 25, "MigrQryItem", MigrQryItem_flds},
    {0x36, 57, "MigrQryResp", MigrQryResp_flds},
    {0x29, 69, "MigrQryRespEnhanced2", MigrQryRespEnhanced2_flds},
    {0x37, 30, "MigrRtrv", MigrRtrv_flds},
    {0x38, 4, "MigrBeginData", noFields_flds},
    {0x39, 4, "MigrEndData", noFields_flds},
    {0x40, 46, "MigrRtrvPartial", MigrRtrvPartial_flds},
    {0x11, 12, "AuthResult", AuthResult_flds},
    {0x12, 4, "BeginTxn", BeginTxn_flds},
    {0x13, 6, "EndTxn", EndTxn_flds},
    {0xc4, 20, "BeginTxnEnhanced", BeginTxnEnhanced_flds},
    {0x54, 6, "EndTxnResp", EndTxnResp_flds},
    {0x1d, 4, "Identify", noFields_flds},
    {0x1e, 45, "IdentifyResp", IdentifyResp_flds},
    {0x18, 4, "Ping", noFields_flds},
    {0x14, 4, "SignOff", noFields_flds},
    {0x10, 4, "SignOffEnhanced", noFields_flds},
    {0x1a, 42, "SignOn", SignOn_flds},
    {0x1b, 33, "SignOnEnhanced", SignOnEnhanced_flds},
    {0x2a, 53, "SignOnEnhanced2", SignOnEnhanced2_flds},
    {0x16, 8, "SignOnAuth", SignOnAuth_flds},
    {0x1c, 18, "SignOnResp", SignOnResp_flds},
    {0x1f, 29, "SignOnEResp", SignOnEResp_flds},
    {0x2b, 4, "ServerQry", noFields_flds},
    {0x2c, 4, "ServerQryResp", noFields_flds},
    {0x2d, 4, "ServerVerify", noFields_flds},
    {0x2e, 4, "ServerVerifyResp", noFields_flds},
    {0x2f, 4, "ServerUpdKey", noFields_flds},
    {0x27, 20, "SignOnAsAdmin", SignOnAsAdmin_flds},
    {0x28, 16, "SignOnAsAdminResp", SignOnAsAdminResp_flds},
    {0x3a, 32, "SignOnAuthEx", SignOnAuthEx_flds},
    {0x3b, 44, "AuthResultEx", AuthResultEx_flds},
    {0x3c, 28, "EndTxnEnhanced", EndTxnEnhanced_flds},
    {0xd, 69, "ArchQryResp", ArchQryResp_flds},
    {0xc3, 97, "ArchQryRespEnhanced2", ArchQryRespEnhanced2_flds},
    {0xf, 44, "ArchDescQryResp", ArchDescQryResp_flds},
    {0xb9, 38, "ObjectDescQryResp", ObjectDescQryResp_flds},
    {0xc1, 25, "AuthDef", AuthDef_flds},
    {0xc8, 44, "AuthDefEnhanced", AuthDefEnhanced_flds},
    {0x3, 8, "AuthDel", AuthDel_flds},
    {0x4, 4, "AuthQry", noFields_flds},
    {0xc2, 29, "AuthQryResp", AuthQryResp_flds},
    {0xc7, 48, "AuthQryRespEnhanced", AuthQryRespEnhanced_flds},
    {0x61, 36, "BackActiveQryResp", BackActiveQryResp_flds},
    {0xe, 66, "BackQryResp", BackQryResp_flds},
    {0x59, 94, "BackQryRespEnhanced2", BackQryRespEnhanced2_flds},
    {0x4d, 131, "BackQryRespEnhanced3", BackQryRespEnhanced3_flds},
    {0x4b, 61, "PITReconQryResp", PITReconQryResp_flds},
    {0x4c, 99, "PITReconQryRespEnh", PITReconQryRespEnh_flds},
    {0x9, 4, "Confirm", Confirm_flds},
    {0xa, 5, "ConfirmResp", ConfirmResp_flds},
    {0x56, 7, "ConfirmRespNum", ConfirmRespNum_flds},
    {0x57, 4, "MediaMount", noFields_flds},
    {0x58, 5, "MediaMountResp", MediaMountResp_flds},
    {0x62, 20, "RestoreQry", RestoreQry_flds},
    {0x63, 65, "RestoreQryResp", RestoreQryResp_flds},
    {0x64, 26, "CancelRestore", CancelRestore_flds},
    {0x7, 4, "Data", noFields_flds},
    {0x50, 4, "BeginObjData", noFields_flds},
    {0x51, 4, "EndObjData", noFields_flds},
    {0x52, 4, "PartialObjData", noFields_flds},
    {0x5e, 4, "ProxyClient", noFields_flds},
    {0xb6, 4, "TimeQry", noFields_flds},
    {0xb7, 4, "TimeQryResp", noFields_flds},
    {0xbb, 45, "SAIdentifyResp", IdentifyResp_flds},
    {0xdd, 12, "OpenReg", OpenReg_flds},
    {0xda, 12, "VerUpd", VerUpd_flds},
    {0xf0, 4, "AdmCmd", noFields_flds},
    {0xf1, 4, "AdmCmdResp", noFields_flds},
    {0xe0, 30, "EventLog", EventLog_flds},
    {0x100, 12, "ExtData", noFields_flds},
    {0x200, 12, "FramedData", noFields_flds},
    {0x300, 12, "EndFramedData", noFields_flds},
    {0x400, 13, "StreamMarker", StreamMarker_flds},
    {0x600, 30, "DistDedupChunk", DistDedupChunk_flds},
    {0x700, 19, "EndDataStream", EndDataStream_flds},
    {0x1000, 149, "ObjectInsNorm", noFields_flds},
    {0x1100, 122, "ObjectSetInsNorm", ObjectSetInsNorm_flds},
    {0x1200, 170, "ObjectSetTOC", noFields_flds},
    {0x1300, 12, "ObjectSetTOCIndex", noFields_flds},
    {0x1400, 90, "ObjectSetQuery", ObjectSetQuery_flds},
    {0x1500, 79, "ObjectSetContentsQuery", ObjectSetContentsQuery_flds},
    {0x1600, 105, "ObjectNoQueryRestore", ObjectNoQueryRestore_flds},
    {0x1700, 12, "EndObjectNoQueryRestore", noFields_flds},
    {0x1800, 12, "ObjectSetVol", noFields_flds},
    {0x1900, 12, "ObjectSetMTOC", noFields_flds},
    {0x1a00, 12, "ObjectSetMTOCIndex", noFields_flds},
    {0x1b00, 12, "PartialObjDataEnh", noFields_flds},
    {0x2000, 12, "RefConfig", noFields_flds},
    {0x2100, 12, "EndRefConfig", noFields_flds},
    {0x2200, 12, "RefConfigResp", noFields_flds},
    {0x2300, 12, "EndRefConfigResp", noFields_flds},
    {0x2400, 12, "RefConfigConfirm", noFields_flds},
    {0x2500, 12, "QryProfile", noFields_flds},
    {0x2600, 12, "QryProfileResp", noFields_flds},
    {0x2700, 12, "EndQryProfileResp", noFields_flds},
    {0x2800, 12, "PingSubscriber", noFields_flds},
    {0x2900, 12, "PingSubscriberAck", noFields_flds},
    {0x2a00, 12, "ProfileObject", noFields_flds},
    {0x2b00, 12, "EndProfileObject", noFields_flds},
    {0x2c00, 12, "AssocObject", noFields_flds},
    {0x2d00, 12, "EndAssocObject", noFields_flds},
    {0x2e00, 12, "AdminDef", noFields_flds},
    {0x2f00, 12, "AdminPolicyAuth", noFields_flds},
    {0x3000, 12, "AdminStorageAuth", noFields_flds},
    {0x3100, 12, "DomainDef", noFields_flds},
    {0x3200, 12, "PolicySetDef", noFields_flds},
    {0x3300, 12, "MgmtClassDef", noFields_flds},
    {0x3400, 12, "CopyGroupDef", noFields_flds},
    {0x3500, 12, "ScheduleDef", noFields_flds},
    {0x3600, 12, "AdminScheduleDef", noFields_flds},
    {0x3700, 12, "ScriptDef", noFields_flds},
    {0x3800, 12, "ClientOptSetDef", noFields_flds},
    {0x3900, 12, "ClientOptionDef", noFields_flds},
    {0x3a00, 12, "SrvGroupDef", noFields_flds},
    {0x3b00, 12, "SrvGroupMemberDef", noFields_flds},
    {0x3c00, 12, "ServerDef", noFields_flds},
    {0x3d00, 12, "AdminDefV2", noFields_flds},
    {0x4200, 12, "DomainDefV2", noFields_flds},
    {0x4300, 12, "DomainDefV3", noFields_flds},
    {0x3e00, 47, "GroupHandler", GroupHandler_flds},
    {0x3f00, 80, "BackQryEnhanced3", BackQryEnhanced3_flds},
    {0x4000, 12, "ScheduleDefEnh", noFields_flds},
    {0x4100, 12, "AdminScheduleDefEnh", noFields_flds},
    {0x4400, 12, "DedupParmsQry", noFields_flds},
    {0x4500, 12, "DedupParmsQryResp", noFields_flds},
    {0x4600, 27, "DedupChunkQry", DedupChunkQry_flds},
    {0x4700, 28, "DedupChunkQryResp", DedupChunkQryResp_flds},
    {0x5000, 12, "CheckoutVolumeResp", noFields_flds},
    {0x5100, 12, "ConfirmMP", noFields_flds},
    {0x5200, 12, "AcquireMountPoint", noFields_flds},
    {0x5300, 12, "AcquireMountPointResp", noFields_flds},
    {0x5400, 12, "ReleaseMountPoint", noFields_flds},
    {0x5500, 12, "PreemptMP", noFields_flds},
    {0x5600, 12, "OpenVolume", noFields_flds},
    {0x5700, 12, "OpenVolumeResp", noFields_flds},
    {0x5800, 12, "GetIdleVolume", noFields_flds},
    {0x5900, 12, "GetIdleVolumeResp", noFields_flds},
    {0x5a00, 12, "DismountVolume2", noFields_flds},
    {0x5b00, 12, "DismountVolumeResp", noFields_flds},
    {0x5c00, 12, "CloseVolume", noFields_flds},
    {0x5d00, 12, "CloseVolumeResp", noFields_flds},
    {0x6000, 12, "QueryLib", noFields_flds},
    {0x6100, 12, "QueryLibResp", noFields_flds},
    {0x6200, 12, "QueryDriveResp", noFields_flds},
    {0x6300, 12, "QueryLibVol", noFields_flds},
    {0x6400, 12, "QueryLibVolResp", noFields_flds},
    {0x6500, 12, "AcquireLibVol", noFields_flds},
    {0x6600, 12, "ReleaseLibVol", noFields_flds},
    {0x6700, 12, "MountVolume", noFields_flds},
    {0x6800, 12, "MountVolumeResp", noFields_flds},
    {0x6900, 12, "DismountVolume", noFields_flds},
    {0x6a00, 12, "ConfirmDrive", noFields_flds},
    {0x6b00, 12, "ReleaseAllDrives", noFields_flds},
    {0x6c00, 12, "CheckoutVolume", noFields_flds},
    {0x6d00, 12, "ChangeMpStatus", noFields_flds},
    {0x6e00, 12, "QueryLibPath", noFields_flds},
    {0x6f00, 12, "QueryLibPathResp", noFields_flds},
    {0x7000, 12, "ImportServer", noFields_flds},
    {0x7100, 12, "ImportServerResp", noFields_flds},
    {0x7200, 12, "RestoreObjectInfo", noFields_flds},
    {0x7300, 12, "NQRWaitCondition", noFields_flds},
    {0x7400, 12, "NQRWaitConditionResp", noFields_flds},
    {0x7500, 12, "RC", noFields_flds},
    {0x7600, 12, "BeginTxnResp", noFields_flds},
    {0x7700, 12, "TmEnd", noFields_flds},
    {0x7800, 12, "TmLock", noFields_flds},
    {0x7900, 12, "TmUnLock", noFields_flds},
    {0x8000, 12, "TbOp", noFields_flds},
    {0x7a00, 12, "QueryServerOption", noFields_flds},
    {0x7b00, 12, "QueryServerOptionResp", noFields_flds},
    {0x7c00, 12, "UpdatePathInfo", noFields_flds},
    {0x8100, 12, "PmLoadDomain", noFields_flds},
    {0x8200, 12, "PmLoadDomainResp", noFields_flds},
    {0x8300, 12, "PmUnLoadDomain", noFields_flds},
    {0x8600, 12, "AssignIdReq", noFields_flds},
    {0x8700, 12, "AssignIdResp", noFields_flds},
    {0x8800, 12, "PolicySetDefEx", noFields_flds},
    {0x8900, 12, "MgmtClassDefEx", noFields_flds},
    {0x9000, 12, "CopyGroupDefEx", noFields_flds},
    {0x9100, 12, "PSQryEnhanced", noFields_flds},
    {0x9200, 12, "QueryConfig", noFields_flds},
    {0x9300, 12, "QueryConfigResp", noFields_flds},
    {0x9400, 12, "CancelOldSessions", noFields_flds},
    {0x9500, 12, "StgPoolInfoRequest", noFields_flds},
    {0x9600, 12, "StgPoolInfoResponse", noFields_flds},
    {0x9700, 12, "UpdateStgPoolInfoRequest", noFields_flds},
    {0x9800, 12, "RefreshVolumeHistory", noFields_flds},
    {0x9900, 12, "BackRenameEx", noFields_flds},
    {0x9a00, 12, "BackRenameEnhancedEx", noFields_flds},
    {0x9b00, 12, "TbBeginTable", noFields_flds},
    {0x9c00, 12, "TbTableData", noFields_flds},
    {0x9d00, 12, "TbEndTable", noFields_flds},
    {0x9e00, 12, "TbBVData", noFields_flds},
    {0x9f00, 12, "TbEndStream", noFields_flds},
    {0xa000, 12, "TbBeginStream", noFields_flds},
    {0x87, 63, "FSUpdEx", FSUpdEx_flds},
    {0x10000, 15, "GetVolumeInfo", GetVolumeInfo_flds},
    {0x10001, 38, "GetVolumeInfoResp", GetVolumeInfoResp_flds},
    {0x10002, 12, "GetClientInfo", noFields_flds},
    {0x10003, 12, "GetClientInfoResp", noFields_flds},
    {0x10004, 12, "GetStats", noFields_flds},
    {0x10005, 12, "GetStatsResp", noFields_flds},
    {0x10006, 12, "VsTxnMcSetting", noFields_flds},
    {0x10200, 12, "diRequestConnection", noFields_flds},
    {0x10300, 12, "diRequestConnectionResp", noFields_flds},
    {0x10400, 12, "diIdentify", noFields_flds},
    {0x10500, 12, "diIdentifyResp", noFields_flds},
    {0x10600, 12, "diSignOn", noFields_flds},
    {0x10700, 12, "diSignOnResp", noFields_flds},
    {0x10800, 12, "diSignOnAuth", noFields_flds},
    {0x10900, 12, "diAuthResult", noFields_flds},
    {0x10a00, 12, "diPing", noFields_flds},
    {0x10b00, 12, "diBeginTxn", noFields_flds},
    {0x10c00, 12, "diEndTxn", noFields_flds},
    {0x10d00, 12, "diConfirm", noFields_flds},
    {0x10e00, 12, "diKillProcess", noFields_flds},
    {0x10f00, 12, "diArchQry", noFields_flds},
    {0x11000, 12, "diArchQryResp", noFields_flds},
    {0x11100, 12, "diArchDescQry", noFields_flds},
    {0x11200, 12, "diArchDescQryResp", noFields_flds},
    {0x11300, 12, "diBackQry", noFields_flds},
    {0x11400, 12, "diBackQryResp", noFields_flds},
    {0x11500, 12, "diGetCorrTable", noFields_flds},
    {0x11600, 12, "diCorrTableEntry", noFields_flds},
    {0x11700, 12, "diBeginRestore", noFields_flds},
    {0x11800, 12, "diBeginRestoreResp", noFields_flds},
    {0x11900, 12, "diRestore", noFields_flds},
    {0x11a00, 12, "diRestoreResp", noFields_flds},
    {0x11b00, 12, "diDisconnect", noFields_flds},
    {0x11e00, 12, "diGetDirEntries", noFields_flds},
    {0x11f00, 12, "diDirEntryResp", noFields_flds},
    {0x12000, 12, "diResponse", noFields_flds},
    {0x12300, 12, "diBeginBackup", noFields_flds},
    {0x12400, 12, "diBeginBackupResp", noFields_flds},
    {0x12500, 12, "diBackup", noFields_flds},
    {0x12600, 12, "diBackupResp", noFields_flds},
    {0x12800, 12, "diFSDelete", noFields_flds},
    {0x12c00, 12, "diFileExist", noFields_flds},
    {0x12e00, 12, "diMediaMount", noFields_flds},
    {0x13000, 12, "diGetRestartList", noFields_flds},
    {0x13100, 12, "diRestartEntry", noFields_flds},
    {0x13200, 12, "diStats", noFields_flds},
    {0x13300, 12, "diBeginVerUpd", noFields_flds},
    {0x13400, 12, "diVerUpd", noFields_flds},
    {0x13500, 12, "diVerUpdResp", noFields_flds},
    {0x13600, 12, "diMCQry", noFields_flds},
    {0x13700, 12, "diMCQryResp", noFields_flds},
    {0x13800, 12, "diObjInfoQry", noFields_flds},
    {0x13900, 12, "diObjInfoQryResp", noFields_flds},
    {0x13a00, 12, "diStatsNew", noFields_flds},
    {0x14000, 12, "diSignOnAuthEx", noFields_flds},
    {0x14100, 12, "diAuthResultEx", noFields_flds},
    {0x14400, 12, "diVSSQry", noFields_flds},
    {0x14500, 12, "diVSSQryResp", noFields_flds},
    {0x14600, 12, "diQalQry", noFields_flds},
    {0x14700, 12, "diQalQryResp", noFields_flds},
    {0x14800, 12, "diInclExcl", noFields_flds},
    {0x14900, 12, "diObjSetDescQry", noFields_flds},
    {0x14a00, 12, "diPreview", noFields_flds},
    {0x14b00, 12, "diQryNodes", noFields_flds},
    {0x14c00, 12, "diQryNodesResp", noFields_flds},
    {0x14d00, 12, "diCRemovableDrQry", noFields_flds},
    {0x14e00, 12, "diCRemovableDrQryResp", noFields_flds},
    {0x15000, 12, "diObjSetDescQryResp", noFields_flds},
    {0x15100, 12, "diObjSetQry", noFields_flds},
    {0x15200, 12, "diObjSetQryResp", noFields_flds},
    {0x15300, 12, "diEncryptKey", noFields_flds},
    {0x15400, 12, "diEncryptKeyResp", noFields_flds},
    {0x15500, 12, "diGetVolumeInfo", noFields_flds},
    {0x15600, 12, "diGetVolumeInfoResp", noFields_flds},
    {0x15700, 12, "diAutoFsRename", noFields_flds},
    {0x15800, 12, "diGetIEInfo", noFields_flds},
    {0x15900, 12, "diGetIEInfoResp", noFields_flds},
    {0x16000, 12, "diHsmSysControl", noFields_flds},
    {0x16100, 12, "diHsmSysControlResp", noFields_flds},
    {0x16200, 12, "diHsmAddUpdFs", noFields_flds},
    {0x16300, 12, "diHsmAddUpdFsResp", noFields_flds},
    {0x16400, 12, "diHsmFSGetInfo", noFields_flds},
    {0x16500, 12, "diHsmFSInfoResp", noFields_flds},
    {0x16600, 12, "diReconcile", noFields_flds},
    {0x16700, 12, "diReconcileResp", noFields_flds},
    {0x16800, 12, "diReconcileStats", noFields_flds},
    {0x16900, 12, "diHsmRemoveFs", noFields_flds},
    {0x16a00, 12, "diHsmRemoveFsResp", noFields_flds},
    {0x16b00, 12, "diBeginMigrate", noFields_flds},
    {0x16c00, 12, "diBeginMigrateResp", noFields_flds},
    {0x16d00, 12, "diMigrate", noFields_flds},
    {0x16e00, 12, "diMigrateResp", noFields_flds},
    {0x16f00, 12, "diBeginRecall", noFields_flds},
    {0x17000, 12, "diBeginRecallResp", noFields_flds},
    {0x17100, 12, "diRecall", noFields_flds},
    {0x17200, 12, "diRecallResp", noFields_flds},
    {0x17300, 12, "diHsmQryCandidates", noFields_flds},
    {0x17400, 12, "diHsmQryCandidatesResp", noFields_flds},
    {0x17500, 12, "diQryAuthNodes", noFields_flds},
    {0x17600, 12, "diQryAuthNodesResp", noFields_flds},
    {0x17700, 12, "diRemoteOpBeginResp", noFields_flds},
    {0x17800, 12, "diRemoteOpProgress", noFields_flds},
    {0x17900, 12, "diRemoteOpCancel", noFields_flds},
    {0x17a00, 12, "diRemoteOpQry", noFields_flds},
    {0x17b00, 12, "diRemoteOpQryResp", noFields_flds},
    {0x17c00, 12, "diRemoteOpCancelResp", noFields_flds},
    {0x17d00, 12, "diSignOnThruApi", noFields_flds},
    {0x17e00, 12, "diSignOnThruApiResp", noFields_flds},
    {0x17f00, 12, "diGetPref", noFields_flds},
    {0x18000, 12, "diGetPrefResp", noFields_flds},
    {0x18100, 12, "diSetPref", noFields_flds},
    {0x18200, 12, "diSetPrefResp", noFields_flds},
    {0x18300, 12, "diLoadToc", noFields_flds},
    {0x18400, 12, "diLoadTocResp", noFields_flds},
    {0x18500, 12, "diPolicyInfoQry", noFields_flds},
    {0x18600, 12, "diPolicyInfoQryResp", noFields_flds},
    {0x18700, 12, "diNodeAccessQry", noFields_flds},
    {0x18800, 12, "diNodeAccessQryResp", noFields_flds},
    {0x18b00, 12, "diGetLoginInfo", noFields_flds},
    {0x18c00, 12, "diGetLoginInfoResp", noFields_flds},
    {0x18d00, 12, "diQueryDataBase", noFields_flds},
    {0x18e00, 12, "diQueryDataBaseResp", noFields_flds},
    {0x18f00, 12, "diQueryDTNFormat", noFields_flds},
    {0x19000, 12, "diQueryDTNFormatResp", noFields_flds},
    {0x19100, 12, "diShutdownAgent", noFields_flds},
    {0x1d200, 12, "diSetupAction", noFields_flds},
    {0x1d300, 12, "diSetupActionResp", noFields_flds},
    {0x1d600, 12, "diSetupResult", noFields_flds},
    {0x1d700, 12, "diSetupResultResp", noFields_flds},
    {0x1a000, 12, "diBackupDb", noFields_flds},
    {0x1a100, 12, "diBackupDbResp", noFields_flds},
    {0x1a200, 12, "diQueryVelqNodes", noFields_flds},
    {0x1a300, 12, "diQueryVelqNodesResp", noFields_flds},
    {0x1a400, 12, "diVSSQryComponents", noFields_flds},
    {0x1a500, 12, "diVSSQryComponentsResp", noFields_flds},
    {0x1a600, 12, "diQryADObjects", noFields_flds},
    {0x1a700, 12, "diQryADObjectResp", noFields_flds},
    {0x1a800, 12, "diVSSQryManagedCapacity", noFields_flds},
    {0x1a900, 12, "diVSSQryManagedCapacityResp", noFields_flds},
    {0x1b000, 12, "icInitApp", noFields_flds},
    {0x1b100, 12, "icInitAppResp", noFields_flds},
    {0x1b200, 12, "icTermApp", noFields_flds},
    {0x1b300, 12, "icTermAppResp", noFields_flds},
    {0x1b400, 12, "icQryApp", noFields_flds},
    {0x1b500, 12, "icQryAppResp", noFields_flds},
    {0x1b600, 12, "icQryRz4Resp", noFields_flds},
    {0x1b700, 12, "icQryCfg", noFields_flds},
    {0x1b800, 12, "icQryCfgFSResp", noFields_flds},
    {0x1b900, 12, "icQryCfgHWResp", noFields_flds},
    {0x1ba00, 12, "icPerformAction", noFields_flds},
    {0x1bb00, 12, "icPerformActionResp", noFields_flds},
    {0x1bc00, 12, "icPerformActionRz4Resp", noFields_flds},
    {0x1bd00, 12, "icPerformActionLunResp", noFields_flds},
    {0x1be00, 12, "icPerformActionInitSnapResp", noFields_flds},
    {0x1bf00, 12, "icPerformActionHwResp", noFields_flds},
    {0x1c000, 12, "icPerformActionVmResp", noFields_flds},
    {0x1c400, 12, "dicwAppInit", noFields_flds},
    {0x1c500, 12, "dicwAppInitResp", noFields_flds},
    {0x1c600, 12, "dicwAppTerm", noFields_flds},
    {0x1c700, 12, "dicwAppTermResp", noFields_flds},
    {0x1c800, 12, "diProcessOptions", noFields_flds},
    {0x1c900, 12, "diProcessOptionsResp", noFields_flds},
    {0x1d000, 12, "diSendOption", noFields_flds},
    {0x1d100, 12, "diSendOptionResp", noFields_flds},
    {0x1d800, 12, "diSnapshot", noFields_flds},
    {0x1d900, 12, "diSnapshotResp", noFields_flds},
    {0x1da00, 12, "diSnapshotQry", noFields_flds},
    {0x1db00, 12, "diSnapshotQryResp", noFields_flds},
    {0x1dc00, 12, "diQueryFS", noFields_flds},
    {0x1dd00, 12, "diQueryFSResp", noFields_flds},
    {0x1de00, 12, "diQueryFSInfo", noFields_flds},
    {0x1de10, 12, "diQueryVMInfo", noFields_flds},
    {0x1de20, 12, "diQueryVMInfoResp", noFields_flds},
    {0x19000, 12, "TbBatchOp", noFields_flds},
    {0x19a00, 12, "NQRQueryVolContents", noFields_flds},
    {0x19b00, 12, "NQRQueryVolContentsResp", noFields_flds},
    {0x20000, 48, "QryAuthNodes", QryAuthNodes_flds},
    {0x20100, 67, "QryAuthNodesResp", QryAuthNodesResp_flds},
    {0x20200, 50, "QryRemoteFS", QryRemoteFS_flds},
    {0x20300, 70, "QryRemoteFSResp", QryRemoteFSResp_flds},
    {0x20400, 57, "RemoteOpInit", RemoteOpInit_flds},
    {0x20500, 16, "RemoteOpInitResp", RemoteOpInitResp_flds},
    {0x20600, 50, "RemoteOpEndDef", RemoteOpEndDef_flds},
    {0x20700, 105, "RemoteOpEndDefResp", RemoteOpEndDefResp_flds},
    {0x20800, 50, "RemoteOpProgress", RemoteOpProgress_flds},
    {0x20900, 42, "RemoteOpProgressResp", RemoteOpProgressResp_flds},
    {0x20a00, 51, "RemoteOpQry", RemoteOpQry_flds},
    {0x20b00, 117, "RemoteOpQryResp", RemoteOpQryResp_flds},
    {0x20c00, 47, "RemoteRefNDMPBck", RemoteRefNDMPBck_flds},
    {0x20d00, 58, "RemoteRefNDMPRst", RemoteRefNDMPRst_flds},
    {0x21000, 50, "RemoteDataRef", RemoteDataRef_flds},
    {0x21200, 50, "RemoteOpCancel", RemoteOpCancel_flds},
    {0x22200, 55, "LoadToc", LoadToc_flds},
    {0x22300, 24, "LoadTocResp", LoadTocResp_flds},
    {0x22400, 72, "ImageObjRtrv", ImageObjRtrv_flds},
    {0x22500, 12, "QryNodes", noFields_flds},
    {0x22600, 12, "QryNodesResp", noFields_flds},
    {0x2f000, 38, "ObjectSetforFSQuery", ObjectSetforFSQuery_flds},
    {0x2f100, 41, "FSQryEnhanced", FSQryEnhanced_flds},
    {0x2f200, 12, "ObjectRtrv", noFields_flds},
    {0x2f300, 12, "ObjectRtrvPartial", noFields_flds},
    {0x2f400, 40, "ObjRtrvEnhanced", ObjRtrvEnhanced_flds},
    {0x30000, 12, "CRC", noFields_flds},
    {0x31100, 31, "ProxyNodeBegin", ProxyNodeBegin_flds},
    {0x31200, 50, "ProxyNodeOpResp", ProxyNodeOpResp_flds},
    {0x31300, 25, "ProxyNodeEnd", ProxyNodeEnd_flds},
    {0x31400, 26, "ProxyNodeQry", ProxyNodeQry_flds},
    {0x31500, 48, "ProxyNodeQryResp", ProxyNodeQryResp_flds},
    {0x31600, 38, "RegisterCad", RegisterCad_flds},
    {0x31700, 33, "RegisterCadResp", RegisterCadResp_flds},
    {0x40010, 12, "LFAgentOp", noFields_flds},
    {0x40020, 12, "LFStoreMgr", noFields_flds},
    {0x40030, 12, "LFCloseAggr", noFields_flds},
    {0x40040, 12, "LFConfigMgr", noFields_flds},
    {0x40050, 12, "LFAttrMgr", noFields_flds},
    {0x40060, 12, "SignOnByStgAgent", noFields_flds},
    {0x40070, 12, "SrvCancelSess", noFields_flds},
    {0x40080, 12, "SrvCancelSessResp", noFields_flds},
    {0x40090, 12, "LFEndStats", noFields_flds},
    {0x400a0, 12, "LFPing", noFields_flds},
    {0x50000, 38, "ObjectSignal", ObjectSignal_flds},
    {0x50100, 12, "BeginObjDataEnhanced", noFields_flds},
    {0x60000, 12, "ClientTraceEnableCmd", noFields_flds},
    {0x60100, 12, "ClientTraceDisableCmd", noFields_flds},
    {0x60200, 12, "ClientTraceQueryCmd", noFields_flds},
    {0x60300, 12, "ClientTraceCmdResp", noFields_flds},
    {0x60400, 12, "ClientTraceSignOn", noFields_flds},
    {0x60500, 12, "ClientTraceSignOnResp", noFields_flds},
    {0x60600, 12, "ClientTraceShutdown", noFields_flds},
    {0x65100, 75, "RestoreQryEnhResp", RestoreQryEnhResp_flds},
    {0x65200, 91, "NoQueryRestoreEnh", NoQueryRestoreEnh_flds},
    {0, 0, nullptr, nullptr},
};
// clang-format on

const unsigned verbTableRows = 487;

// Looks a code up by walking the table from the top and returns a pointer to the row, which lives
// as long as the program and must not be freed. For 0xA1 it gives the PSQryResp row with 8 as its
// variable area. The first match wins, so row order decides if two rows carry the same code. The
// cost grows with the position of the row, and an unknown code costs a full pass.
const verbTableEntry *cuFindVerb(uint32_t code) {
    // The walk ends at the null name, not at a row count, so the closing row must stay last and a
    // row without a name would hide those behind it. The name is tested before the code is
    // compared, so code 0 does not match the closing row.
    for (const verbTableEntry *row = verbTable; row->name != nullptr; row++)
        if (row->code == code)
            return row;
    // An unknown code is an ordinary result here, so callers must test for null before using the
    // name or the field list.
    return nullptr;
}
