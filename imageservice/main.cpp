// Entry point of the image service wuva_image.
#include "WuvaMain.h"

int main(int argc, char **argv) { return wuva_main(argc, argv); }
