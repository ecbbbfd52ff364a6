// Carries the precompiled GoogleTest headers that the test programs reuse.
int main() { return 0; }
