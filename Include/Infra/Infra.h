// Runtime start of the foundation: banner, timer manager thread, main
// thread id for the thread table.
#pragma once

class CInfra {
 public:
  static CInfra* instance();
  virtual ~CInfra();

  bool start();  // always true

 private:
  CInfra() = default;
};
