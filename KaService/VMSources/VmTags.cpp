/*
 * Turns virtual machines' attribute values and port-group attributes into tag strings and wraps
 * them in uid-message documents with unregister and register sections.
 * qrv_vmware_mo_proc_vm_xmlapi walks a machine's removed, kept and added addresses in that order.
 * For each address, qrv_vm_info_xmlapi_single_ip builds a document, applies it to the agent's
 * store, then appends the address's entries to two accumulators. After all three lists succeed,
 * the accumulated entries are forwarded as one document. qrv_vmware_unreg_vm builds a bare
 * unregister of every address of the machine, applies it locally and then forwards it.
 */
#include "KaService/VMSources/VmTags.h"

#include "common/platform/Utf8.h"
#include "common/runtime/KaLog.h"
#include "common/runtime/qrv_prefix.h"
#include "common/runtime/qrv_string.h"

#include <cstdlib>
#include <functional>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

// Every document built here starts with kMsgHead and ends with kMsgTail, and any unregister
// section comes before the register section.
constexpr const char* kMsgHead = "<uid-message>\n<version>1.0</version>\n<type>update</type>\n<payload>\n";
constexpr const char* kMsgTail = "</payload>\n</uid-message>\n";

// Null and "" are treated alike, so a missing value and an unset one are both skipped.
bool Empty(const char* text) { return text == nullptr || text[0] == '\0'; }

struct VectorDeleter {
    void operator()(qrv_vector* vec) const { qrv_vector_destruct(vec); }
};
using VectorPtr = std::unique_ptr<qrv_vector, VectorDeleter>;

// The vector's elements are fixed QRV_VM_TAG_SIZE-byte tag buffers. A construction failure is
// logged and returns null, which every caller treats as failure.
VectorPtr MakeTags(qrv_alloc_stats* stats)
{
    VectorPtr tags(qrv_vector_construct(stats, QRV_VM_TAG_SIZE, 4));
    if (!tags)
        KA_LOG_ERROR("qrv_vector_construct() failed\r\n");
    return tags;
}

// The tags of the port group of the interface that holds the address.
int AppendPortGroupTags(qrv_vm_info_source* source, qrv_hash* nics, const char* ip, qrv_vector* tags)
{
    // An address on no interface, or on one without port-group attributes, yields no tags and is
    // not an error.
    qrv_hash* attrs = qrv_vm_nic_attrs_for_ip(nics, ip);
    if (attrs == nullptr)
        return 0;
    if (qrv_vm_attr_hash_to_tags(source, attrs, tags) != 0) {
        KA_LOG_ERROR("qrv_vm_attr_hash_to_tags failed\r\n");
        return -1;
    }
    return 0;
}

// The tags of the change records' old (old set) or new values.
int ChangeTags(qrv_vm_info_source* source, qrv_vector* changes, bool old, qrv_vector* tags)
{
    // A null changes vector runs the loop zero times. Each element holds a pointer to a change
    // record, hence the double dereference.
    for (uint32_t i = 0; changes != nullptr && i < changes->m_count; ++i) {
        const qrv_vm_attr_change* change = *static_cast<qrv_vm_attr_change**>(qrv_vector_at(changes, i));
        const char* value = old ? change->m_old : change->m_new;
        if (Empty(value))
            continue;
        char tag[QRV_VM_TAG_SIZE];
        qrv_vm_attr_to_tag(source, change->m_name, value, tag);
        // A value that filters down to nothing gives an empty tag and is skipped rather than
        // added.
        if (tag[0] != '\0' && qrv_vm_vector_add_text(tags, tag) != 0)
            return -1;
    }
    return 0;
}

// tags must be non-null. Each member is XML-escaped, because the filter in qrv_vm_attr_to_tag
// keeps characters such as '&' and '<'.
void AppendMembers(std::string& out, qrv_vector* tags)
{
    out += "<tag>\n";
    for (uint32_t i = 0; i < tags->m_count; ++i) {
        out += "<member>";
        out += qrv_xml_escape_str(static_cast<const char*>(qrv_vector_at(tags, i)));
        out += "</member>\n";
    }
    out += "</tag>\n";
}

// The address is pasted inside ip="..." unescaped, so a '"' would end the attribute early. A '/'
// (a prefix length) is refused before parsing.
bool ValidAddress(const char* ip)
{
    qrv_ip128 addr;
    uint8_t len = 0;
    int v6 = 0;
    return !Empty(ip) && strchr(ip, '/') == nullptr && strchr(ip, '"') == nullptr &&
           qrv_prefix_parse(ip, &addr, &len, &v6) == 0;
}

// Applies a document to the agent's own store. A refusal is logged: sending the same entries
// again could not change it.
int ApplyLocally(qrv_vm_info_source* source, const std::string& text)
{
    // A source with an owner uses the owner's processor; otherwise the global one is used.
    COpenLdapIf* xmlApi = source->m_owner != nullptr ? source->m_owner->XmlApi() : g_pOpenLdap;
    if (xmlApi == nullptr) {
        KA_LOG_ERROR("no XML API processor for vm-info-source %s\r\n", source->m_name);
        return -1;
    }
    std::string reply;
    // A refusal still returns 0, so the caller keeps the entries and forwards them anyway.
    if (xmlApi->ProcessUidMessage(text.c_str(), reply, 0, 0, source->m_name) != 0)
        KA_LOG_WARN("vm-info-source %s: XML API refused entries: %s\r\n", kestrin::LogName(source->m_name).c_str(),
                    reply.c_str());
    return 0;
}

int Forward(qrv_vm_info_source* source, const std::string& text)
{
    COpenLdapIf* xmlApi = source->m_owner != nullptr ? source->m_owner->XmlApi() : g_pOpenLdap;
    if (xmlApi == nullptr || xmlApi->ForwardToDevices(text.c_str(), text.size()) != 0) {
        KA_LOG_ERROR("failed to forward registrations of vm-info-source %s\r\n", source->m_name);
        return -1;
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Tags

void qrv_vm_attr_to_tag(qrv_vm_info_source* source, const char* name, const char* value, char* buf)
{
    // buf is emptied first so every caller can test buf[0] after any return.
    buf[0] = '\0';
    if (Empty(value))
        return;
    const std::string decoded(value);
    const char* prefix = source->m_owner != nullptr ? source->m_owner->TagPrefix(name, source->m_typeIndex) : nullptr;
    // Without an owner prefix the tag is name.value; for example name "os" and value "Linux" give
    // "os.Linux". With a prefix, the value is appended to it directly.
    std::string text = prefix != nullptr ? prefix + decoded : std::string(name) + "." + decoded;
    char cut[QRV_VM_TAG_SIZE];
    // The text is cut before filtering, and filtering only removes bytes. So out never exceeds the
    // cut length, and buf always has room for the NUL.
    qrv_utf8_strncpy(cut, text.c_str(), sizeof(cut));
    size_t out = 0;
    for (const char* p = cut; *p != '\0'; ++p) {
        const char c = *p;
        // Quotes, parentheses, CR and LF are dropped, and runs of spaces collapse to one; for
        // example "a  (b)" becomes "a b".
        if (c == '"' || c == '\'' || c == '(' || c == ')' || c == '\r' || c == '\n')
            continue;
        if (c == ' ' && out > 0 && buf[out - 1] == ' ')
            continue;
        buf[out++] = c;
    }
    buf[out] = '\0';
    // A character a document cannot carry would make the whole registration unreadable.
    for (;;) {
        // Each pass finds the first byte XML text cannot carry and overwrites it with '?'. An
        // index at or past out means the tag is clean.
        size_t bad = qrv_xml_text_invalid_at(std::string_view(buf, out), 0);
        if (bad >= out)
            break;
        buf[bad] = '?';
    }
}

int qrv_vm_vector_add_text(qrv_vector* tags, const char* text)
{
    // The buffer is zero-filled so the whole fixed-size element that qrv_vector_add copies is
    // defined past the NUL.
    char tag[QRV_VM_TAG_SIZE] = {};
    qrv_utf8_strncpy(tag, text, sizeof(tag));
    if (qrv_vector_add(tags, tag) != 0) {
        KA_LOG_ERROR("qrv_vector_add failed\r\n");
        return -1;
    }
    return 0;
}

int qrv_vm_attr_hash_to_tags(qrv_vm_info_source* source, qrv_hash* attrs, qrv_vector* tags)
{
    if (attrs == nullptr)
        return 0;
    qrv_hash_iter* iter = qrv_hash_iter_construct(attrs);
    if (iter == nullptr) {
        KA_LOG_ERROR("qrv_hash_iter_construct() failed\r\n");
        return -1;
    }
    int rc = 0;
    void* value = nullptr;
    // rc in the loop condition stops at the first failed append. The iterator is still destructed
    // on that path.
    while (rc == 0 && qrv_hash_iter_next(iter, nullptr, nullptr, &value) != nullptr) {
        const qrv_vm_attr* attr = *static_cast<qrv_vm_attr**>(value);
        char tag[QRV_VM_TAG_SIZE];
        qrv_vm_attr_to_tag(source, attr->m_name, attr->m_value, tag);
        if (tag[0] != '\0')
            rc = qrv_vm_vector_add_text(tags, tag);
    }
    qrv_hash_iter_destruct(iter);
    return rc;
}

// Rebuilds the tags the machine carried before this poll: current values, with any changed
// attribute put back to its old value.
int qrv_vm_old_common_attr_to_tags(qrv_vm_info_source* source, qrv_vm_info_vm* vm, qrv_vector* changes,
                                   qrv_vector* tags)
{
    qrv_hash_iter* iter = qrv_hash_iter_construct(vm->m_attrs);
    if (iter == nullptr) {
        KA_LOG_ERROR("qrv_hash_iter_construct() failed\r\n");
        return -1;
    }
    int rc = 0;
    void* value = nullptr;
    while (rc == 0 && qrv_hash_iter_next(iter, nullptr, nullptr, &value) != nullptr) {
        const qrv_vm_attr* attr = *static_cast<qrv_vm_attr**>(value);
        const char* old = attr->m_value;
        bool isNew = false;
        // This is a linear search of the changes for each attribute; the first change with a
        // matching name wins.
        for (uint32_t i = 0; changes != nullptr && i < changes->m_count; ++i) {
            const qrv_vm_attr_change* change = *static_cast<qrv_vm_attr_change**>(qrv_vector_at(changes, i));
            if (strcmp(change->m_name, attr->m_name) == 0) {
                // A change with no old value means the attribute appeared in this poll.
                if (change->m_old != nullptr)
                    old = change->m_old;
                else
                    isNew = true;
                break;
            }
        }
        // An attribute new in this poll was never registered.
        if (isNew)
            continue;
        char tag[QRV_VM_TAG_SIZE];
        qrv_vm_attr_to_tag(source, attr->m_name, old, tag);
        if (tag[0] != '\0')
            rc = qrv_vm_vector_add_text(tags, tag);
    }
    qrv_hash_iter_destruct(iter);
    return rc;
}

// The lookup key length counts the terminating NUL, so addresses must be stored in m_ips with
// their NUL. The search stops at the first interface whose m_ips holds the address.
qrv_hash* qrv_vm_nic_attrs_for_ip(qrv_hash* nics, const char* address)
{
    if (nics == nullptr || address == nullptr)
        return nullptr;
    qrv_hash_iter* iter = qrv_hash_iter_construct(nics);
    if (iter == nullptr)
        return nullptr;
    qrv_hash* found = nullptr;
    void* value = nullptr;
    while (found == nullptr && qrv_hash_iter_next(iter, nullptr, nullptr, &value) != nullptr) {
        qrv_vm_nic* nic = *static_cast<qrv_vm_nic**>(value);
        if (nic->m_ips != nullptr && qrv_hash_find(nic->m_ips, address, static_cast<uint32_t>(strlen(address) + 1)))
            found = nic->m_pgAttrs;
    }
    qrv_hash_iter_destruct(iter);
    return found;
}

// ---------------------------------------------------------------------------------------------
// Registrations

int qrv_vm_info_xmlapi_single_ip(qrv_vm_info_source* source, const char* ip, qrv_vector* regTags,
                                 qrv_vector* unregTags, std::string& regEntries, std::string& unregEntries)
{
    if (!ValidAddress(ip)) {
        KA_LOG_ERROR("invalid IP address %s\n\r\n", ip);
        return -1;
    }
    // The processor applies registrations before unregistrations: a tag that stays must not be
    // in both lists, or it would be registered and then removed.
    VectorPtr unreg = MakeTags(source->m_alloc);
    if (!unreg)
        return -1;
    // The unregister list drops tags that are also being registered, and duplicates. For example,
    // old tags {a,b} and new tags {b,c} give unreg {a} and reg {b,c}.
    for (uint32_t i = 0; unregTags != nullptr && i < unregTags->m_count; ++i) {
        const char* tag = static_cast<const char*>(qrv_vector_at(unregTags, i));
        if (!qrv_vm_vector_has_text(regTags, tag) && !qrv_vm_vector_has_text(unreg.get(), tag) &&
            qrv_vm_vector_add_text(unreg.get(), tag) != 0)
            return -1;
    }
    const bool hasUnreg = unreg->m_count > 0;
    const bool hasReg = regTags != nullptr && regTags->m_count > 0;
    // With nothing to send, no document is applied and the accumulators stay unchanged.
    if (!hasUnreg && !hasReg)
        return 0;

    // These entries go to the accumulators without a persistent attribute. Only the locally
    // applied register entry carries persistent="0".
    std::string unregEntry, regEntry;
    if (hasUnreg) {
        unregEntry = std::string("<entry ip=\"") + ip + "\">\n";
        AppendMembers(unregEntry, unreg.get());
        unregEntry += "</entry>\n";
    }
    if (hasReg) {
        regEntry = std::string("<entry ip=\"") + ip + "\">\n";
        AppendMembers(regEntry, regTags);
        regEntry += "</entry>\n";
    }
    std::string text(kMsgHead);
    if (hasUnreg)
        text += "<unregister>\n" + unregEntry + "</unregister>\n";
    if (hasReg) {
        text += std::string("<register>\n<entry ip=\"") + ip + "\" persistent=\"0\">\n";
        AppendMembers(text, regTags);
        text += "</entry>\n</register>\n";
    }
    text += kMsgTail;
    if (ApplyLocally(source, text) != 0)
        return -1;
    // The accumulators grow only after the local apply returns 0, which it does even when the
    // processor refuses the entries.
    unregEntries += unregEntry;
    regEntries += regEntry;
    return 0;
}

int qrv_vmware_mo_proc_vm_xmlapi(qrv_vm_info_source* source, qrv_vm_info_vm* vm, qrv_hash* oldNics,
                                 qrv_vector* changes, qrv_vector* removed, qrv_vector* added, qrv_vector* kept)
{
    qrv_alloc_stats* stats = source->m_alloc;
    std::string regEntries, unregEntries;
    // ran records whether any of the three lists had addresses.
    bool ran = false;

    // Each part runs for its addresses in turn; a failing address ends the machine's
    // registration with the part's line and nothing forwarded.
    auto part = [&](qrv_vector* ips, const char* failText,
                    const std::function<int(const char*, qrv_vector*, qrv_vector*)>& tagsFor) -> int {
        if (ips == nullptr || ips->m_count == 0)
            return 0;
        ran = true;
        for (uint32_t i = 0; i < ips->m_count; ++i) {
            const char* ip = static_cast<const char*>(qrv_vector_at(ips, i));
            VectorPtr reg = MakeTags(stats);
            VectorPtr unreg = MakeTags(stats);
            // Each address gets fresh reg and unreg vectors. A failed allocation counts as a
            // failure of the address.
            int rc = reg && unreg ? tagsFor(ip, reg.get(), unreg.get()) : -1;
            if (rc == 0 && qrv_vm_info_xmlapi_single_ip(source, ip, reg.get(), unreg.get(), regEntries, unregEntries) != 0) {
                KA_LOG_ERROR("qrv_vm_info_xmlapi_single_ip failed\r\n");
                rc = -1;
            }
            if (rc != 0) {
                KA_LOG_ERROR("%s\r\n", failText);
                return -1;
            }
        }
        return 0;
    };
    // Removed: what the address carried before this poll is unregistered.
    if (part(removed, "qrv_vmware_mo_proc_vm_xmlapi_del failed", [&](const char* ip, qrv_vector*, qrv_vector* unreg) {
            if (qrv_vm_old_common_attr_to_tags(source, vm, changes, unreg) != 0) {
                KA_LOG_ERROR("qrv_vm_old_common_attr_to_tags failed\r\n");
                return -1;
            }
            return AppendPortGroupTags(source, oldNics != nullptr ? oldNics : vm->m_nics, ip, unreg);
        }) != 0)
        return -1;
    // Kept: the changed values move from their old tags to their new ones.
    if (part(kept, "qrv_vmware_mo_proc_vm_xmlapi_common failed", [&](const char* ip, qrv_vector* reg, qrv_vector* unreg) {
            // Kept addresses get port-group tags only when oldNics is given. Tags that are the
            // same in old and new are then dropped from unreg by qrv_vm_info_xmlapi_single_ip.
            if (ChangeTags(source, changes, true, unreg) != 0 || ChangeTags(source, changes, false, reg) != 0)
                return -1;
            if (oldNics == nullptr)
                return 0;
            if (AppendPortGroupTags(source, oldNics, ip, unreg) != 0)
                return -1;
            return AppendPortGroupTags(source, vm->m_nics, ip, reg);
        }) != 0)
        return -1;
    // Added: every tag of the machine and of the address's port group.
    if (part(added, "qrv_vmware_mo_proc_vm_xmlapi_add failed", [&](const char* ip, qrv_vector* reg, qrv_vector*) {
            if (qrv_vm_attr_hash_to_tags(source, vm->m_attrs, reg) != 0) {
                KA_LOG_ERROR("qrv_vm_attr_hash_to_tags failed\r\n");
                return -1;
            }
            return AppendPortGroupTags(source, vm->m_nics, ip, reg);
        }) != 0)
        return -1;
    // Each failure return above leaves earlier addresses applied locally but not forwarded. With
    // no entries at all, nothing is forwarded.
    if (!ran || (regEntries.empty() && unregEntries.empty()))
        return 0;
    std::string text(kMsgHead);
    if (!unregEntries.empty())
        text += "<unregister>\n" + unregEntries + "</unregister>\n";
    if (!regEntries.empty())
        text += "<register>\n" + regEntries + "</register>\n";
    text += kMsgTail;
    return Forward(source, text);
}

int qrv_vmware_unreg_vm(qrv_vm_info_source* source, qrv_vmware_mo* mo)
{
    // A machine with no VM record, or an interface hash that yields no address vector, has nothing
    // to unregister and returns 0.
    if (mo->m_vm == nullptr)
        return 0;
    VectorPtr ips(qrv_vm_nic_hash_ips(source->m_alloc, mo->m_vm->m_nics));
    if (!ips)
        return 0;
    std::string text(kMsgHead);
    text += "<unregister>\n";
    for (uint32_t i = 0; i < ips->m_count; ++i) {
        const char* ip = static_cast<const char*>(qrv_vector_at(ips.get(), i));
        // One invalid address ends the call before anything is applied or forwarded.
        if (!ValidAddress(ip)) {
            KA_LOG_ERROR("invalid IP address %s\n\r\n", ip);
            KA_LOG_ERROR("qrv_vm_info_xmlapi_single_ip failed\r\n");
            return -1;
        }
        // Each entry closes itself with no members, so the whole address is unregistered rather
        // than particular tags.
        text += std::string("<entry ip=\"") + ip + "\"/>";
    }
    text += "</unregister>\n";
    text += kMsgTail;
    // The agent's own store forgets the machine as the firewalls do, so a full table sent later
    // holds no stale registration.
    if (ApplyLocally(source, text) != 0)
        return -1;
    return Forward(source, text);
}
