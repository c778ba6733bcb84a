// A stand-in for the WebView2 loader DLL that the setup program installs
// beside the program file.
extern "C" __declspec(dllexport) int tw_loader_standin() { return 0; }
