// Builds the precompiled header the test programs share (see the top CMakeLists.txt).
int main() { return 0; }
