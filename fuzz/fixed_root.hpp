#pragma once
// The test key set's version 1 root (fixed seeds), as far as its root role: the fuzz corpora
// hold documents it signs, so mutations reach the signature and threshold checks.

#include "distribution/protocol.hpp"
#include "support/verified_for_tests.hpp"

inline distribution::Root fixed_version_one_root() {
  distribution::Root root;
  root.schema = 2;
  root.app_id = "Quilvane";
  root.type = "root";
  root.version = 1;
  root.issued_at = "2026-01-01T00:00:00Z";
  root.expires_at = "2027-01-01T00:00:00Z";
  root.roles["root"] = {2,
                        {"yDYLXpj2sY5B1j5MoowGjh0B0KQ2YwskF8nnIN82Yd4=", "YihTtOAEFmEiF9IY/ev1IoDh3sERmd3/HpvvTABwJKw=",
                         "YuaCMEp7Y+QiVUtdzrGId/lZlNLe1VzLJLaEQ9rg6i4="}};
  return root;
}

// as_verified stands the root in for one verify_root accepted: its documents are not at hand.
inline distribution::VerifiedRoot as_verified(distribution::Root root) {
  return distribution::RootForTests::make(std::move(root));
}
