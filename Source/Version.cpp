// Keeps the agent library non-empty while its modules land one by one.
const char* CamlinkVersion() { return "camlink 0.1"; }
