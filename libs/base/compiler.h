#pragma once
// g++ 12 at -O2/-O3 reports, inside the standard library's templates once they are inlined,
// faults that cannot happen: a string operator+ copying more than PTRDIFF_MAX bytes, an
// empty std::optional<std::string> read uninitialised, a moved-from vector's buffer deleted
// as if it were the object itself. Other compilers and later g++ stay quiet on the same code,
// and the sanitizer build runs it clean. These macros silence the named warning between them,
// for g++ 12 only, around the statement or test the report names.

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#define OV_DETAIL_PRAGMA(text) _Pragma(#text)
#define OV_GCC12_FALSE_POSITIVE(warning) \
  OV_DETAIL_PRAGMA(GCC diagnostic push) OV_DETAIL_PRAGMA(GCC diagnostic ignored warning)
// The string operator+ report comes under one of three names, the next one showing once the
// first is silenced: all three go together.
#define OV_GCC12_STRING_CONCAT_FALSE_POSITIVE                    \
  OV_DETAIL_PRAGMA(GCC diagnostic push)                          \
  OV_DETAIL_PRAGMA(GCC diagnostic ignored "-Wstringop-overflow") \
  OV_DETAIL_PRAGMA(GCC diagnostic ignored "-Wrestrict")          \
  OV_DETAIL_PRAGMA(GCC diagnostic ignored "-Warray-bounds")
#define OV_GCC12_FALSE_POSITIVE_END OV_DETAIL_PRAGMA(GCC diagnostic pop)
#else
#define OV_GCC12_FALSE_POSITIVE(warning)
#define OV_GCC12_STRING_CONCAT_FALSE_POSITIVE
#define OV_GCC12_FALSE_POSITIVE_END
#endif
