#pragma once
// The life cycle every long-lived service component shares. The service shell creates each
// component with its class's static CreateInstance (null when allocation fails), then calls
// Init and Start, and at shut-down Stop, Cleanup and delete, in a fixed order across
// components.
class CKaBase {
public:
    // Creates the component's events, semaphores, queues and other resources; 0 or -1 (each
    // failure is logged).
    virtual int Init() = 0;
    // Starts the component's threads; 0 or -1. The service object's Start is its run loop and
    // returns only when the service stops.
    virtual int Start() = 0;
    // Signals the component's stop event (or marks it stopping) and waits for its threads with a
    // time-out of the component's choosing; returns 0.
    virtual int Stop() = 0;
    // Closes the handles and frees the members that Init created. Not a destructor: the owner
    // calls Cleanup and then deletes the object.
    virtual void Cleanup() = 0;

    // Virtual so that an owner holding a CKaBase pointer deletes the whole object.
    virtual ~CKaBase() = default;
};
