// Carries the flags the precompiled headers of the test programs are built with (see the top
// CMakeLists.txt); never built itself.
int main() { return 0; }
