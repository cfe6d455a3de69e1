#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "settings/account.h"
#include "settings/records.h"

namespace ovmail::settings {

inline constexpr std::array<std::string_view, 8> ACCOUNT_COLORS = {
    "#E0A100", "#2B6CB0", "#2F855A", "#C53030", "#6B46C1", "#D53F8C", "#0F766E", "#9C4221",
};

// The runtime account of a stored one at `position` in the list: name and login fall back to
// the address when blank, the password is opened, the colour comes from `colorIndex` (or the
// position when it is negative), modulo 8.
Account account_from_cfg(const AccountCfg& cfg, std::size_t position);

// The runtime accounts of the current settings, in stored order.
std::vector<Account> load_accounts();

// The first account with exactly this identifier; throws ovmail::Error("Compte inconnu").
Account account_by_id(const std::vector<Account>& accounts, std::string_view id);

}  // namespace ovmail::settings
