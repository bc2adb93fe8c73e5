// Field mapping on graph edges.
//
// A data edge may carry field mappings instead of handing the predecessor's
// whole output to the successor. Each mapping takes one value out of the
// predecessor's output (the whole value, a record field or a map entry,
// possibly several levels deep, or what a custom extractor returns) and puts
// it at one place in the successor's input (the whole input, a field or a map
// entry, possibly several levels deep).
//
// Mapped values travel between the two nodes as an `AnyMap` keyed by the
// target path; the maps of several mapped edges into one node are merged and
// the merged map becomes the successor's input (`convertTo`) just before it
// runs.
//
//   predecessor output --fieldMap--> AnyMap{to: value} --convertTo--> input
//
// Paths are lists of elements (`FieldPath`); inside a mapping they are
// stored as one text with the elements joined by the unit separator 0x1F.
//
// Mappings are checked against the static types when the edge is added
// (`validateFieldMapping`). What cannot be checked then (a path below an
// interface type, a value that only may fit) is checked on every value at
// run time, by the checker pair that validation returns and by `fieldMap`,
// which reports errors in the unchecked parts of source paths.
//
// Thread-safety: mappings are immutable once built and may be shared by any
// number of runs; the converters keep no per-call state.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ravo/framework/compose/generic_helper.h"
#include "ravo/framework/compose/stream_reader.h"
#include "ravo/platform/any.h"
#include "ravo/platform/error.h"
#include "ravo/platform/types.h"

namespace ravo::compose {

// The separator of path elements inside a mapping's `from` and `to` texts.
inline constexpr char pathSeparator = '\x1f';

// A path of field names or map keys. The empty path means the whole value.
using FieldPath = std::vector<std::string>;

// The elements joined by `pathSeparator`.
std::string joinFieldPath(const FieldPath& path);
// The inverse of joinFieldPath; the empty text gives the empty path.
FieldPath splitFieldPath(const std::string& text);

// Turns any value into another value, or fails. Replaces a mapping's source
// path when present.
using CustomExtractor = std::function<Result<Any>(const Any& input)>;

struct FieldMapping {
  std::string fromNodeKey;  // the predecessor's key
  std::string from;         // joined source path; empty: the whole output
  std::string to;           // joined target path; empty: the whole input
  CustomExtractor customExtractor;

  const std::string& FromNodeKey() const { return fromNodeKey; }
  FieldPath FromPath() const { return splitFieldPath(from); }
  FieldPath ToPath() const { return splitFieldPath(to); }

  // "[from A(field) of node to x(field)]", parts left out for empty paths.
  std::string String() const;
};
using FieldMappingPtr = std::shared_ptr<const FieldMapping>;

// Two mappings are equal when both are absent, or when neither has a custom
// extractor and their source node and both paths are equal. A mapping with a
// custom extractor equals nothing, itself included.
bool Equals(const FieldMappingPtr& a, const FieldMappingPtr& b);

// ---- constructors ----
//
// The predecessor's key is filled in by the edge that carries the mapping
// (see MapFieldsFrom), so the constructors take only the paths.

// Field `from` of the output to field `to` of the input.
FieldMappingPtr MapFields(const std::string& from, const std::string& to);
// Field `from` of the output to the whole input.
FieldMappingPtr FromField(const std::string& from);
// The whole output to field `to` of the input.
FieldMappingPtr ToField(const std::string& to);
// Nested paths on both sides; an empty path means the whole value.
FieldMappingPtr MapFieldPaths(const FieldPath& from, const FieldPath& to);
// `extract(output)` to field path `to` of the input.
FieldMappingPtr WithCustomExtractor(CustomExtractor extract, const FieldPath& to);

// Copies of `mappings` whose predecessor is `fromNodeKey`.
std::vector<FieldMappingPtr> MapFieldsFrom(const std::string& fromNodeKey,
                                           const std::vector<FieldMappingPtr>& mappings);

// ---- mapped edges ----
//
// An edge from `startNode` to `endNode` of graph `g` that carries only the
// mapped values (the mappings' predecessor becomes `startNode`):
//
//   AddMappedEdge(*g, "fetch", "render", {MapFields("Title", "title")});
//
// AddMappedDataEdge adds no control dependency: `endNode` gets the values
// but waits for its other predecessors only.
template <typename G>
Error AddMappedEdge(G& g, const std::string& startNode, const std::string& endNode,
                    const std::vector<FieldMappingPtr>& mappings) {
  return g.addEdgeWithMappings(startNode, endNode, false, false, MapFieldsFrom(startNode, mappings));
}

template <typename G>
Error AddMappedDataEdge(G& g, const std::string& startNode, const std::string& endNode,
                        const std::vector<FieldMappingPtr>& mappings) {
  return g.addEdgeWithMappings(startNode, endNode, true, false, MapFieldsFrom(startNode, mappings));
}

// ---- errors of run-time extraction ----

// A mapped source path names a map key the value does not have.
class errMapKeyNotFound : public ErrorRecord {
 public:
  explicit errMapKeyNotFound(std::string key) : mapKey(std::move(key)) {}
  std::string Message() const override;
  std::string mapKey;
};

// A source path continues below an interface whose value is neither a
// record, a record reference nor a map.
class errInterfaceNotValidForFieldMapping : public ErrorRecord {
 public:
  errInterfaceNotValidForFieldMapping(std::string interface, std::string actual)
      : interfaceType(std::move(interface)), actualType(std::move(actual)) {}
  std::string Message() const override;
  std::string interfaceType, actualType;  // type texts
};

// ---- used by the graph builder ----

// How a value of static type `from` fits a place of type `to`:
//   must     the same type, the empty interface, or an interface that `from`
//            implements (RAVO_IMPLEMENTS; the value is converted on the way);
//   may      `from` is an interface: only the value can tell, at run time;
//   mustNot  anything else, or either type absent.
enum class assignable { mustNot, must, may };
assignable checkAssignable(const Type* from, const Type* to);

// For each mapping's `from` text, the part of its path that lies below an
// interface type and so could not be checked when the edge was added.
using uncheckedSourcePaths = std::map<std::string, FieldPath>;

struct fieldMappingValidation {
  // Run-time checks of the mapped values whose types only may fit.
  std::optional<handlerPair> checker;
  std::optional<uncheckedSourcePaths> unchecked;
};

// The build-time check of a mapped edge from a node with output type
// `predecessorOutput` to one with input type `successorInput`.
Result<fieldMappingValidation> validateFieldMapping(const Type* predecessorOutput, const Type* successorInput,
                                                    const std::vector<FieldMappingPtr>& mappings);

// The converter from one predecessor output to the map of mapped values keyed
// by target path. With `allowMapKeyNotFound` a missing map key leaves its
// target out instead of failing (stream chunks may carry only some keys).
using fieldMapConverter = std::function<Result<Any>(const Any& output)>;
fieldMapConverter fieldMap(std::vector<FieldMappingPtr> mappings, bool allowMapKeyNotFound,
                           std::optional<uncheckedSourcePaths> unchecked);

// The converter pair of a mapped edge: invoke applies fieldMap(mappings,
// false, unchecked) to a value, transform applies fieldMap(mappings, true,
// unchecked) to every chunk of a stream, giving a stream of AnyMap.
handlerPair fieldMappingEdgeConverter(std::vector<FieldMappingPtr> mappings,
                                      std::optional<uncheckedSourcePaths> unchecked);

// "duplicate mapping target field: %s of node[%s]" when two of the mappings
// into `node` have the same target; null otherwise.
Error checkMappingTargets(const std::string& node, const std::vector<FieldMappingPtr>& mappings);

// A new value of type `t` built from the merged map of mapped values.
Result<Any> convertTo(const AnyMap& mapped, const Type* t);

}  // namespace ravo::compose
