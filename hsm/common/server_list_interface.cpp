// The server-list interface.
#include "hsm/common/server_list_interface.h"

#include <new>

#include "hsm/common/program_identity.h"
#include "hsm/common/rule_set_generator.h"
#include "messages/trace.h"

// Wraps one ServerList, built for a single file system, and passes queries and counter updates
// straight through to it. Adding or removing an entry goes a step further: once the list has
// changed, updateRuleSet hands its entries to a rule-set generator. The list pointer is the shared
// state; it is null when its allocation failed, and the methods then return false, 0, null or an
// empty string instead of reaching the list.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// "ENTER =====> name" and "EXIT  <===== name" around an operation.
class Scope {
public:
    explicit Scope(const char *name) : name_(name) {
        TRACE(TR_ENTER, "ENTER =====> %s\n", name_);
    }
    // Runs after the return value is computed, whichever return is taken, so in addServerListEntry
    // the EXIT line follows the lines of the nested updateRuleSet.
    ~Scope() { TRACE(TR_EXIT, "EXIT  <===== %s\n", name_); }
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;

private:
    // Only the pointer is kept, so the name must outlive the scope; the string literals passed
    // here do.
    const char *name_;
};

// Mode 0 adds and any other value subtracts, so a mode of 2 subtracts too.
int passMode(int mode) {
    return mode == 0 ? ServerList::UPDATE_ADD : ServerList::UPDATE_SUBTRACT;
}

} // namespace

ServerListInterface::ServerListInterface(const std::string &fileSystem)
    : fileSystem_(fileSystem), list_(nullptr) {
    Scope s("ServerListInterface::ServerListInterface");
    if (TR_SM || TR_SMMULTISERVER)
        TRACE_Fkt(trSrcFile, __LINE__)(1, "(%s:%s): file system : %s\n", hsmWhoAmI(nullptr),
                                       "ServerListInterface", fileSystem.c_str());
    // With std::nothrow a failed allocation gives null rather than an exception; the methods below
    // test for it before they use the list.
    list_ = new (std::nothrow) ServerList(fileSystem);
}

ServerListInterface::~ServerListInterface() {
    Scope s("ServerListInterface::~ServerListInterface");
    // This object owns the list, and deleting null does nothing, so a failed allocation needs no
    // test here.
    delete list_;
}

bool ServerListInterface::isServerInList(const std::string &name) {
    Scope s("ServerListInterface::isServerInList");
    return list_ != nullptr && list_->isServerInList(name);
}

uint64_t ServerListInterface::getBytesTransferred(const std::string &name) {
    Scope s("ServerListInterface::getBytesTransferred");
    return list_ ? list_->getBytesTransferred(name) : 0;
}

uint64_t ServerListInterface::getFilesTransferred(const std::string &name) {
    Scope s("ServerListInterface::getFilesTransferred");
    return list_ ? list_->getFilesTransferred(name) : 0;
}

uint16_t ServerListInterface::getThroughput(const std::string &name) {
    Scope s("ServerListInterface::getThroughput");
    return list_ ? list_->getThroughput(name) : 0;
}

int ServerListInterface::updateBytesTransferred(const std::string &name, int mode, uint64_t n) {
    Scope s("ServerListInterface::updateBytesTransferred");
    return list_ ? list_->updateBytesTransferred(name, passMode(mode), n) : 0;
}

int ServerListInterface::updateFilesTransferred(const std::string &name, int mode, uint64_t n) {
    Scope s("ServerListInterface::updateFilesTransferred");
    return list_ ? list_->updateFilesTransferred(name, passMode(mode), n) : 0;
}

int ServerListInterface::updateThroughput(const std::string &name, uint16_t t) {
    Scope s("ServerListInterface::updateThroughput");
    return list_ ? list_->updateThroughput(name, t) : 0;
}

int ServerListInterface::updateFullEntry(const std::string &name, int mode, uint64_t bytes,
                                         uint64_t files, uint16_t t) {
    Scope s("ServerListInterface::updateFullEntry");
    return list_ ? list_->updateFullEntry(name, passMode(mode), bytes, files, t) : 0;
}

int ServerListInterface::addServerListEntry(const std::string &name) {
    Scope s("ServerListInterface::addServerListEntry");
    if (list_ == nullptr || list_->add(name) == 0)
        return 0;
    // The new entry stays in the list even when the regeneration fails; nothing is rolled back,
    // and the caller sees only the regeneration's result.
    return updateRuleSet();
}

int ServerListInterface::removeServerListEntry(const std::string &name) {
    Scope s("ServerListInterface::removeServerListEntry");
    if (list_ == nullptr || !list_->remove(name))
        return 0;
    return updateRuleSet();
}

ServerList::Entries *ServerListInterface::getServerList() {
    Scope s("ServerListInterface::getServerList");
    return list_ ? list_->getEntries() : nullptr;
}

int ServerListInterface::updateRuleSet() {
    Scope s("ServerListInterface::updateRuleSet");
    if (list_ == nullptr)
        return 0;
    // The generator lives for this one call. It is the reason the constructor keeps its own copy
    // of the file system name.
    auto *generator = new (std::nothrow) VREXRuleSetGenerator(fileSystem_);
    if (generator == nullptr) {
        if (TR_SM || TR_SMMULTISERVER)
            TRACE_Fkt(trSrcFile, __LINE__)(
                1, "(%s:%s): MULTISERV_ERROR : couldn't create VREXRuleSetGenerator: OUT OF "
                   "MEMORY!?\n",
                hsmWhoAmI(nullptr), "updateRuleSet");
        return 0;
    }
    // The entries are fetched here, after add or remove has returned, so the generator works from
    // the changed list.
    int rc = generator->updateRuleSet(list_->getEntries());
    delete generator;
    return rc;
}

std::string ServerListInterface::toString() {
    Scope s("ServerListInterface::toString");
    if (list_ == nullptr)
        return std::string();
    return "=== Server List Interface BEGIN ===\n" + list_->toString() +
           "=== Server List Interface END =====\n";
}
