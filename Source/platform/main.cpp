// Placeholder entry until the platform link lands.
int main() {
  return 0;
}
