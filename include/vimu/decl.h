/* How the library's headers are declared so that C (C99 and later) and C++
 * programs read the same ones: the functions have C linkage, and each
 * constant is a C++ constexpr of its type or, for C, an enumerator (every
 * constant of the library fits an int). */
#pragma once

#ifdef __cplusplus
#define VIMU_BEGIN_DECLS extern "C" {
#define VIMU_END_DECLS }
#define VIMU_CONSTANT(type, name, value) inline constexpr type name = value;
#define VIMU_NODISCARD [[nodiscard]]
#else
#define VIMU_BEGIN_DECLS
#define VIMU_END_DECLS
#define VIMU_CONSTANT(type, name, value) enum { name = value };
/* Only C23 can be told that a result may be dropped on purpose, with a
 * cast to void. */
#if defined(__STDC_VERSION__) && __STDC_VERSION__ >= 202311L
#define VIMU_NODISCARD [[nodiscard]]
#else
#define VIMU_NODISCARD
#endif
#endif
