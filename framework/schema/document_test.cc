/*
 * Checks that a document's accessor pairs write to and read from `MetaData` under the expected
 * keys, and how the document looks as JSON. The tests write through the accessors and look at the
 * map, or fill the map by hand and read through the accessors, so that the two sides are checked
 * apart.
 */
#include "ravo/framework/schema/document.h"

#include <gtest/gtest.h>

#include "ravo/platform/json.h"

namespace ravo::schema {
namespace {

TEST(Document, ScoreDefaultsToZero) {
  Document doc;
  EXPECT_EQ(doc.Score(), 0);
  // The writer gives back a reference to the same object, not a copy; chained calls depend on
  // this.
  Document& same = doc.WithScore(0.5);
  EXPECT_EQ(&same, &doc);
  EXPECT_EQ(doc.Score(), 0.5);
}

TEST(Document, AccessorsStoreUnderTheirKeys) {
  Document doc;
  doc.WithSubIndexes({"a", "b"})
      .WithExtraInfo("from cache")
      .WithDSLInfo({{"query", "q"}})
      .WithDenseVector({0.25, 1})
      .WithSparseVector({{3, 0.5}});
  EXPECT_EQ(doc.SubIndexes(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(doc.ExtraInfo(), "from cache");
  EXPECT_EQ(doc.DSLInfo().size(), 1u);
  EXPECT_EQ(*doc.DSLInfo().at("query").As<std::string>(), "q");
  EXPECT_EQ(doc.DenseVector(), (std::vector<double>{0.25, 1}));
  EXPECT_EQ(doc.SparseVector(), (std::map<int, double>{{3, 0.5}}));
  for (const char* key : {"_sub_indexes", "_extra_info", "_dsl", "_dense_vector", "_sparse_vector"}) {
    EXPECT_EQ(doc.MetaData.count(key), 1u) << key;
  }
}

TEST(Document, ReadersGiveZeroForAnotherType) {
  // Each key holds a value of a near but different type.
  Document doc;
  // Readers match the exact stored type and convert nothing: the float 1.5f is no double, so the
  // score reads as 0 and not as 1.5.
  doc.MetaData = {
      {"_sub_indexes", std::vector<Any>{"a"}},
      {"_score", 1.5f},
      {"_extra_info", 7},
      {"_dsl", std::map<std::string, std::string>{{"q", "x"}}},
      {"_dense_vector", std::vector<float>{1}},
      {"_sparse_vector", std::map<int64_t, double>{{1, 2}}},
  };
  EXPECT_TRUE(doc.SubIndexes().empty());
  EXPECT_EQ(doc.Score(), 0);
  EXPECT_EQ(doc.ExtraInfo(), "");
  EXPECT_TRUE(doc.DSLInfo().empty());
  EXPECT_TRUE(doc.DenseVector().empty());
  EXPECT_TRUE(doc.SparseVector().empty());
}

TEST(Document, JSONAndPrintableForm) {
  Document empty;
  // Empty fields are written too, not left out.
  EXPECT_EQ(MarshalJSON(empty).value_or("?"), R"({"id":"","content":"","meta_data":{}})");

  Document doc{"1", "some text", {}};
  doc.WithScore(0.5);
  EXPECT_EQ(doc.String(), "some text");
  EXPECT_EQ(MarshalJSON(doc).value_or("?"), R"({"id":"1","content":"some text","meta_data":{"_score":0.5}})");
}

}  // namespace
}  // namespace ravo::schema
