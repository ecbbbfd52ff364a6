// Entry point of the lane controller WUV80XN.
int main() { return 0; }
