// Entry of the layer check programs (Source/CMakeLists.txt): each links one
// layer whole with only the layers it names, so linking is the whole check.
int main() {
  return 0;
}
