#include <accounti/ImplHolder.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <accounti/PossibleValues.h>
#include <accounti/SettingItem.h>
#include <accounti/ToString.h>
#include <gtest/gtest.h>

#include "Values.h"

using namespace zam::iface::accounti;

namespace {

// Two distinct whole values of each class and a change that touches its first field.
template <class T>
struct Samples;

template <>
struct Samples<SettingItem> {
  static SettingItem First() { return values_test::Item("k1", "v1"); }
  static SettingItem Second() { return values_test::Item("k2", "v2"); }
  static void Change(SettingItem& item) { item.setKey("changed"); }
};

template <>
struct Samples<PossibleValues> {
  static PossibleValues First() { return values_test::Possible({"k1"}, {{"v1", "w1"}}); }
  static PossibleValues Second() { return values_test::Possible({"k2", "k3"}, {{}, {"v2"}}); }
  static void Change(PossibleValues& possibleValues) { possibleValues.setSubKeys({"changed"}); }
};

template <class T>
class ValueLifecycle : public ::testing::Test {
 protected:
  using S = Samples<T>;
};

using ValueClasses = ::testing::Types<SettingItem, PossibleValues>;
TYPED_TEST_SUITE(ValueLifecycle, ValueClasses, );  // the default names; the comma keeps a pedantic build quiet

TYPED_TEST(ValueLifecycle, DefaultObjectsAreEqualAndNeitherIsLess) {
  TypeParam a;
  TypeParam b;
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(b < a);
}

TYPED_TEST(ValueLifecycle, CopyConstructionIsDeep) {
  TypeParam source = TestFixture::S::First();
  TypeParam copy(source);
  EXPECT_TRUE(copy == source);
  TestFixture::S::Change(copy);
  EXPECT_TRUE(source == TestFixture::S::First()) << ToString(source);
  EXPECT_FALSE(copy == source);
}

TYPED_TEST(ValueLifecycle, ChangingTheSourceLeavesItsCopiesAsTheyWere) {
  TypeParam source = TestFixture::S::First();
  TypeParam copy(source);
  TypeParam assigned = TestFixture::S::Second();
  assigned = source;
  TestFixture::S::Change(source);
  EXPECT_TRUE(copy == TestFixture::S::First()) << ToString(copy);
  EXPECT_TRUE(assigned == TestFixture::S::First()) << ToString(assigned);
}

// Threads that each change their own copies while others read the source, and copies of copies
// that go away meanwhile, must not race (the suite runs under ThreadSanitizer) nor see each
// other's changes.
TYPED_TEST(ValueLifecycle, CopiesOnManyThreadsAreIndependent) {
  const TypeParam source = TestFixture::S::First();
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&source, &wrong, t] {
      for (int i = 0; i < 200; ++i) {
        TypeParam copy(source);
        TypeParam second(copy);
        if (t % 2 == 0) TestFixture::S::Change(copy);
        if (!(second == TestFixture::S::First()) || !(source == TestFixture::S::First())) ++wrong[t];
        if (t % 2 == 0 && copy == source) ++wrong[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(std::vector<int>(8, 0), wrong);
  EXPECT_TRUE(source == TestFixture::S::First());
}

// Values made on one thread and let go on another, more at once than a thread keeps for reuse,
// and values that outlive the thread that made them: each stays whole, and none is freed twice
// (the suite runs under the sanitizers).
TYPED_TEST(ValueLifecycle, ValuesMadeOnOneThreadMayDieOnAnother) {
  std::vector<TypeParam> made;
  std::thread maker([&made] {
    for (int i = 0; i < 1000; ++i) made.push_back(TestFixture::S::First());
  });
  maker.join();
  std::vector<TypeParam> kept(made.begin(), made.begin() + 10);
  std::thread killer([&made] { made.clear(); });
  killer.join();
  for (int round = 0; round < 3; ++round) {
    std::thread again([] {
      std::vector<TypeParam> values(500, TestFixture::S::Second());
      for (TypeParam& value : values) TestFixture::S::Change(value);
    });
    again.join();
  }
  for (const TypeParam& value : kept) EXPECT_TRUE(value == TestFixture::S::First()) << ToString(value);
}

TYPED_TEST(ValueLifecycle, CopyAssignmentIsDeepAndReplacesEveryField) {
  TypeParam source = TestFixture::S::First();
  TypeParam target = TestFixture::S::Second();
  target = source;
  EXPECT_TRUE(target == source) << ToString(target);
  TestFixture::S::Change(target);
  EXPECT_TRUE(source == TestFixture::S::First()) << ToString(source);
}

TYPED_TEST(ValueLifecycle, SelfAssignmentLeavesTheObjectUnchanged) {
  TypeParam value = TestFixture::S::First();
  TypeParam& alias = value;
  value = alias;
  EXPECT_TRUE(value == TestFixture::S::First()) << ToString(value);
  value = std::move(alias);
  EXPECT_TRUE(value == TestFixture::S::First()) << ToString(value);
}

TYPED_TEST(ValueLifecycle, MoveConstructionTakesTheFieldsAndAssignmentRevivesTheSource) {
  TypeParam a = TestFixture::S::First();
  TypeParam b(std::move(a));
  EXPECT_TRUE(b == TestFixture::S::First()) << ToString(b);
  a = TestFixture::S::Second();
  EXPECT_TRUE(a == TestFixture::S::Second()) << ToString(a);
  TestFixture::S::Change(a);
  EXPECT_FALSE(a == TestFixture::S::Second());
  EXPECT_TRUE(b == TestFixture::S::First()) << ToString(b);
}

TYPED_TEST(ValueLifecycle, MoveAssignmentTakesTheFieldsAndCopyAssignmentRevivesTheSource) {
  TypeParam a = TestFixture::S::First();
  TypeParam b = TestFixture::S::Second();
  b = std::move(a);
  EXPECT_TRUE(b == TestFixture::S::First()) << ToString(b);
  const TypeParam second = TestFixture::S::Second();
  a = second;
  EXPECT_TRUE(a == second) << ToString(a);
}

// A moved-from object may be copied; the copy is as empty as its source and comes back to life
// through assignment, by copy or by move, like the source itself.
TYPED_TEST(ValueLifecycle, CopiesOfAMovedFromObjectCanBeAssignedAgain) {
  TypeParam a = TestFixture::S::First();
  TypeParam b(std::move(a));

  TypeParam copied(a);
  copied = b;
  EXPECT_TRUE(copied == TestFixture::S::First()) << ToString(copied);

  TypeParam copyAssigned = TestFixture::S::Second();
  copyAssigned = a;
  copyAssigned = TestFixture::S::Second();
  EXPECT_TRUE(copyAssigned == TestFixture::S::Second()) << ToString(copyAssigned);

  TypeParam moveAssigned = TestFixture::S::Second();
  moveAssigned = std::move(a);
  a = std::move(moveAssigned);
  TypeParam& alias = a;
  a = std::move(alias);
  a = b;
  EXPECT_TRUE(a == TestFixture::S::First()) << ToString(a);
}

TYPED_TEST(ValueLifecycle, MoveIntoAMovedFromObjectMakesItWhole) {
  TypeParam a = TestFixture::S::First();
  TypeParam b(std::move(a));
  a = std::move(b);
  EXPECT_TRUE(a == TestFixture::S::First()) << ToString(a);
  b = TestFixture::S::Second();
  EXPECT_TRUE(b == TestFixture::S::Second()) << ToString(b);
}

}  // namespace
