// Entry point of the image service wuva_image.
int main() { return 0; }
