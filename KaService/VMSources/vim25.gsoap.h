// The part of the vSphere web-services interface (vim25) the VM sources speak, as a gSOAP
// interface header: seven operations and the types they send and read. soapcpp2 turns it into
// the client stubs and serializers at build time (client side only). Replies may carry any
// further elements; those are skipped.
//
//gsoap vw1 service name: vim25
//gsoap vw1 service namespace: urn:vim25
//gsoap vw1 schema namespace: urn:vim25
//gsoap vw1 schema elementForm: qualified
//gsoap vw1 schema attributeForm: unqualified
//gsoap vw1 service method-action: RetrieveServiceContent "urn:vim25/5.0"
//gsoap vw1 service method-action: Login "urn:vim25/5.0"
//gsoap vw1 service method-action: CreateContainerView "urn:vim25/5.0"
//gsoap vw1 service method-action: CreateFilter "urn:vim25/5.0"
//gsoap vw1 service method-action: DestroyPropertyFilter "urn:vim25/5.0"
//gsoap vw1 service method-action: WaitForUpdatesEx "urn:vim25/5.0"
//gsoap vw1 service method-action: Logout "urn:vim25/5.0"

#import "stlvector.h"

// A managed-object reference: its value as text, its object type as the "type" attribute.
class vw1__ManagedObjectReference {
public:
    std::string __item;
    @std::string type;
};

class vw1__AboutInfo {
public:
    std::string* name;
    std::string* version;
};

class vw1__ServiceContent {
public:
    vw1__ManagedObjectReference* rootFolder;
    vw1__ManagedObjectReference* propertyCollector;
    vw1__ManagedObjectReference* viewManager;
    vw1__AboutInfo* about;
    vw1__ManagedObjectReference* sessionManager;
};

class vw1__UserSession {
public:
    std::string* key;
};

class vw1__SelectionSpec {
public:
    std::string* name;
};

class vw1__TraversalSpec : public vw1__SelectionSpec {
public:
    std::string type;
    std::string path;
    bool* skip;
    std::vector<vw1__SelectionSpec*> selectSet;
};

class vw1__PropertySpec {
public:
    std::string type;
    bool* all;
    std::vector<std::string> pathSet;
};

class vw1__ObjectSpec {
public:
    vw1__ManagedObjectReference* obj;
    bool* skip;
    std::vector<vw1__SelectionSpec*> selectSet;
};

class vw1__PropertyFilterSpec {
public:
    std::vector<vw1__PropertySpec*> propSet;
    std::vector<vw1__ObjectSpec*> objectSet;
};

class vw1__WaitOptions {
public:
    int* maxWaitSeconds;
    int* maxObjectUpdates;
};

// A changed property; "val" is kept as the raw XML text inside the element.
class vw1__PropertyChange {
public:
    std::string name;
    std::string* op;
    _XML val;
};

class vw1__ObjectUpdate {
public:
    std::string kind;
    vw1__ManagedObjectReference* obj;
    std::vector<vw1__PropertyChange*> changeSet;
};

class vw1__PropertyFilterUpdate {
public:
    vw1__ManagedObjectReference* filter;
    std::vector<vw1__ObjectUpdate*> objectSet;
};

class vw1__UpdateSet {
public:
    std::string version;
    std::vector<vw1__PropertyFilterUpdate*> filterSet;
    bool* truncated;
};

struct vw1__RetrieveServiceContentResponse {
    vw1__ServiceContent* returnval;
};
int vw1__RetrieveServiceContent(vw1__ManagedObjectReference* _USCOREthis,
                                struct vw1__RetrieveServiceContentResponse* out);

struct vw1__LoginResponse {
    vw1__UserSession* returnval;
};
int vw1__Login(vw1__ManagedObjectReference* _USCOREthis, std::string userName, std::string password,
               std::string* locale, struct vw1__LoginResponse* out);

struct vw1__CreateContainerViewResponse {
    vw1__ManagedObjectReference* returnval;
};
int vw1__CreateContainerView(vw1__ManagedObjectReference* _USCOREthis, vw1__ManagedObjectReference* container,
                             std::vector<std::string> type, bool recursive,
                             struct vw1__CreateContainerViewResponse* out);

struct vw1__CreateFilterResponse {
    vw1__ManagedObjectReference* returnval;
};
int vw1__CreateFilter(vw1__ManagedObjectReference* _USCOREthis, vw1__PropertyFilterSpec* spec, bool partialUpdates,
                      struct vw1__CreateFilterResponse* out);

struct vw1__DestroyPropertyFilterResponse {
};
int vw1__DestroyPropertyFilter(vw1__ManagedObjectReference* _USCOREthis,
                               struct vw1__DestroyPropertyFilterResponse* out);

struct vw1__WaitForUpdatesExResponse {
    vw1__UpdateSet* returnval;
};
int vw1__WaitForUpdatesEx(vw1__ManagedObjectReference* _USCOREthis, std::string* version, vw1__WaitOptions* options,
                          struct vw1__WaitForUpdatesExResponse* out);

struct vw1__LogoutResponse {
};
int vw1__Logout(vw1__ManagedObjectReference* _USCOREthis, struct vw1__LogoutResponse* out);
