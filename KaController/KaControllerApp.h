#pragma once
// CKaControllerApp: the console program. It runs the main dialog modally and ends when the
// dialog closes.
class CKaControllerApp {
public:
    // Runs the console; the program's exit code.
    int InitInstance();
};
