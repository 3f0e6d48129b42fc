#ifndef ACCOUNTI_TESTS_VALUES_ORDERROWS_H
#define ACCOUNTI_TESTS_VALUES_ORDERROWS_H

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

namespace values_test {

enum class Order { Less, Equal, Greater };

// Checks equals, lessThan and all six operators for a against b and for b against a, so that a
// row pins the whole relation and no operator can drift from the members.
template <class T>
void ExpectOrder(const std::string& name, const T& a, const T& b, Order expected) {
  SCOPED_TRACE(name);
  const bool equal = expected == Order::Equal;
  const bool less = expected == Order::Less;
  const bool greater = expected == Order::Greater;
  EXPECT_EQ(equal, a.equals(b));
  EXPECT_EQ(equal, b.equals(a));
  EXPECT_EQ(less, a.lessThan(b));
  EXPECT_EQ(greater, b.lessThan(a));
  EXPECT_EQ(equal, a == b);
  EXPECT_EQ(!equal, a != b);
  EXPECT_EQ(less, a < b);
  EXPECT_EQ(greater, a > b);
  EXPECT_EQ(!greater, a <= b);
  EXPECT_EQ(!less, a >= b);
  EXPECT_EQ(greater, b < a);
  EXPECT_EQ(less, b > a);
  EXPECT_EQ(!less, b <= a);
  EXPECT_EQ(!greater, b >= a);
}

template <class T>
struct OrderRow {
  const char* name;
  T a;
  T b;
  Order order;
};

template <class T, std::size_t N>
void ExpectOrderRows(const OrderRow<T> (&rows)[N]) {
  for (const OrderRow<T>& row : rows) ExpectOrder(row.name, row.a, row.b, row.order);
}

}  // namespace values_test

#endif  // ACCOUNTI_TESTS_VALUES_ORDERROWS_H
