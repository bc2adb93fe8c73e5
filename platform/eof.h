// The end-of-input sentinel.
//
// `ErrEOF` (text "EOF") marks the regular end of a sequence: a stream that has
// no more elements, an event stream whose server finished. It is a sentinel:
// compare with `err == ErrEOF` or `Is(err, ErrEOF)`, never by text.
//
// It is an inline variable so that every translation unit that includes this
// header sees it initialised before its own namespace-scope objects.
#pragma once

#include "ravo/platform/error.h"

namespace ravo {

inline const Error ErrEOF = Error::New("EOF");

}  // namespace ravo
