#include "platform/ShutdownThenDelete.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// A session whose destructor does not shut down itself: what the owner does
// is all that shows in the record.
class RecordedSession {
 public:
  RecordedSession(std::vector<std::string>* record, std::string name)
      : m_Record(record), m_Name(std::move(name)) {}
  ~RecordedSession() { m_Record->push_back("~" + m_Name); }
  void Shutdown() { m_Record->push_back("Shutdown " + m_Name); }

 private:
  std::vector<std::string>* m_Record;
  std::string m_Name;
};

using Owner = ShutdownThenDeletePtr<RecordedSession>;

// Every way an owner lets go of its session shuts it down once, then deletes
// it; moving ownership around ends nothing.
TEST(ShutdownThenDelete, EveryReleaseShutsDownOnceBeforeDelete) {
  struct Case {
    const char* what;
    void (*release)(Owner& owner, std::vector<std::string>* record);
  };
  const Case cases[] = {
      {"reset", [](Owner& owner, std::vector<std::string>*) { owner.reset(); }},
      {"assigned null", [](Owner& owner, std::vector<std::string>*) { owner = nullptr; }},
      {"moved out and dropped",
       [](Owner& owner, std::vector<std::string>*) { Owner taken = std::move(owner); }},
      {"replaced",
       [](Owner& owner, std::vector<std::string>* record) { owner.reset(new RecordedSession(record, "b")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> record;
    {
      Owner owner(new RecordedSession(&record, "a"));
      Owner moved = std::move(owner);
      EXPECT_TRUE(record.empty());
      c.release(moved, &record);
      EXPECT_EQ(record, (std::vector<std::string>{"Shutdown a", "~a"}));
      record.clear();
    }
    // A replacement ends with its owner, the same way.
    if (std::string(c.what) == "replaced") {
      EXPECT_EQ(record, (std::vector<std::string>{"Shutdown b", "~b"}));
    } else {
      EXPECT_TRUE(record.empty());
    }
  }
}

}  // namespace
