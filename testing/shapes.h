// An interface and records that implement it, for tests of the type layer's
// interface rules (RAVO_IMPLEMENTS) and of the places that follow them.
//
//   Square and Circle implement Shape (declared); Undeclared derives from
//   Shape without saying so, and so is not taken for one.
#pragma once

#include <memory>
#include <string>

#include "ravo/platform/types.h"

namespace ravo::testing {

struct Shape {
  virtual ~Shape() = default;
  virtual double Area() const = 0;
};

struct Square : Shape {
  double Side = 0;
  double Area() const override { return Side * Side; }
};
RAVO_DESCRIBE(Square, RAVO_FIELD(Side))
RAVO_IMPLEMENTS(Square, Shape)

struct Circle : Shape {
  double R = 1;
  double Area() const override { return 3 * R * R; }
};
RAVO_IMPLEMENTS(Circle, Shape)

struct Undeclared : Shape {
  double Area() const override { return 0; }
};

using ShapePtr = std::shared_ptr<Shape>;
using SquarePtr = std::shared_ptr<Square>;

// A square whose side is the length of `s`.
inline SquarePtr SquareOfLength(const std::string& s) {
  auto sq = std::make_shared<Square>();
  sq->Side = static_cast<double>(s.size());
  return sq;
}

}  // namespace ravo::testing
