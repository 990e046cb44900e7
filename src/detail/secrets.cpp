/*
 * Counts, per thread, the SecretsMasked objects alive, so Active stays true while any nested one
 * exists.
 */
#include "aai/tostring.h"

namespace zel::iface::aai::detail {

namespace {
thread_local int maskingDepth = 0;
}  // namespace

SecretsMasked::SecretsMasked() noexcept { ++maskingDepth; }

SecretsMasked::~SecretsMasked() { --maskingDepth; }

bool SecretsMasked::Active() noexcept { return maskingDepth > 0; }

}  // namespace zel::iface::aai::detail
