#pragma once
// Nonces for sealing without a system call each: every thread keeps a small pool of bytes
// from the system generator and refills it a few KiB at a time. A forked child never reuses
// its parent's pool, so no nonce goes out twice under one key from two processes.

#include "crypto/aead.h"

namespace ov::crypto {

/// A fresh 12-byte nonce from the calling thread's pool, as unpredictable as the system
/// generator itself. Refills the pool from the generator when it is used up or when the
/// process has forked since it was filled. The bytes handed out are wiped from the pool,
/// the rest when the thread ends. Never fails (the process stops if the generator does).
aead::Nonce fresh_nonce();

}  // namespace ov::crypto
