#include <blobscan/image.h>
int main() {
  image img;  // loads image.txt, then finds, tags and measures every block
  img.printBlockInfo();  // six lines per block on standard output
  img.writeToFile();     // the tagged grid, into out.txt
  return img.load_failed || img.write_failed ? 1 : 0;
}
