#pragma once
// VC_TRY for coroutines: evaluates a Result and co_returns its error from
// the enclosing awaitable (which must return a Result with the same error).

#include "runtime/result.hpp"

#define VC_CO_TRY(expr)                                                                   \
    do {                                                                                  \
        auto&& vc_co_try_ = (expr);                                                       \
        if (vc_co_try_.is_err()) co_return ::runtime::Err{std::move(vc_co_try_).error()}; \
    } while (0)
