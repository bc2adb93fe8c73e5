// Registering types for checkpoints.
//
// A type that may appear behind a value of any type inside a checkpoint is
// registered once, at start-up, under a stable name; both checkpoint
// encodings read the same registry. A failed registration (a name or a type
// registered twice) is a programming fault and stops the process.
#pragma once

#include <string>

#include "ravo/framework/internal/serialization/registry.h"

namespace ravo::schema {

// Registers T under `name`, stopping the process on failure.
template <typename T>
void RegisterName(const std::string& name) {
  if (Error err = serialization::GenericRegister<T>(name)) serialization::FatalRegistration(err);
}

// Registers T under the name derived from it: for a reference, "*" and the
// name of the referenced type; a named type as its namespace path, ".", and
// its name; a type in the global namespace as its bare name; an unnamed
// type as its canonical text.
template <typename T>
void Register() {
  RegisterName<T>(serialization::DerivedName(TypeOf<T>()));
}

// Registers the message-schema types (messages, tool calls, parts, metadata,
// documents). Runs once; also runs before main in any program that links it.
void RegisterTypes();

}  // namespace ravo::schema
