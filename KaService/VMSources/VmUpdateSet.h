#pragma once
// The property updates of one poll of a VM information source, as our own records: the SOAP
// session copies each WaitForUpdatesEx reply into them (and frees the toolkit's data), and the
// managed-object tree is applied from them, so the tree, the VM processing and the tags work
// the same whether the data came from a server or from a test.
#include <cstdint>
#include <string>
#include <vector>

// Kinds of an object update, as the server numbers them.
enum : int {
    QRV_VM_UPDATE_MODIFY = 0,
    QRV_VM_UPDATE_ENTER = 1,
    QRV_VM_UPDATE_LEAVE = 2,
};

// One changed property: its path and the raw XML text inside its "val" element (plain text for
// strings and references; the child elements, each with its closing tag, for arrays). A
// property that was unset has an empty value.
struct qrv_vm_prop_change {
    std::string m_name;
    std::string m_val;
};

// One object's changes: kind, the reference's "type" and value, and the changed properties in
// the order the server sent them.
struct qrv_vm_object_update {
    int m_kind = QRV_VM_UPDATE_MODIFY;
    std::string m_type;
    std::string m_ref;
    std::vector<qrv_vm_prop_change> m_changes;
};

// One update set: the version to ask from next time and the object updates in order. A set
// whose server cut it into pieces (`truncated`) is read to its end and holds every piece in
// the server's order.
struct qrv_vm_update_set {
    std::string m_version;
    std::vector<qrv_vm_object_update> m_objects;
    // Asked for from the empty version: the whole inventory as it is now, so an object the set
    // does not name no longer exists.
    bool m_full = false;
};
