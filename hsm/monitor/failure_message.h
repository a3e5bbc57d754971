// The elements of the management agent's element queue: the base
// `cQueueBaseObject` (owned by whoever holds the pointer and deleted
// through the base), `queueMessageObject` with its key, and
// `FailureMessageObject`, one failure message as text, formatted from the
// message catalogue or given ready-made.
#pragma once

#include <string>

class cQueueBaseObject {
public:
    cQueueBaseObject() = default;
    cQueueBaseObject(const cQueueBaseObject &) = delete;
    cQueueBaseObject &operator=(const cQueueBaseObject &) = delete;
    virtual ~cQueueBaseObject();
};

class queueMessageObject : public cQueueBaseObject {
public:
    ~queueMessageObject() override;
    unsigned long getKey() const { return m_key; }

protected:
    explicit queueMessageObject(unsigned long key) : m_key(key) {}

private:
    const unsigned long m_key;
};

class FailureMessageObject : public queueMessageObject {
public:
    // The text of message number formatted with the further arguments; a
    // message the catalogue cannot format leaves the text empty.
    FailureMessageObject(unsigned long key, int number, ...);
    // A ready-made text; message number 0.
    FailureMessageObject(unsigned long key, const std::string &text);
    ~FailureMessageObject() override;

    int getMessageNumber() const { return m_number; }
    const std::string &getMessage() const { return m_text; }

private:
    int m_number;
    std::string m_text;
};
