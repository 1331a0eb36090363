// The owner of an entity, its default persona and its presence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "model/entity.h"

namespace launcher::model {

// No identifier of its own.
struct Presence {
    std::optional<Time> UpdatedAt;
    std::optional<std::string> Status;
    std::optional<Uuid> WorldId;  // "spaceId"
    std::optional<Uuid> ServerId;

    std::string String() const;

    bool operator==(const Presence&) const = default;
};

struct Persona : Entity {
    std::string Name;

    std::string String() const;

    bool operator==(const Persona&) const = default;
};

struct User : Entity {
    std::optional<std::string> Email;
    // Held for code that builds users; never read from or written to JSON, never printed.
    std::optional<std::string> PasswordHash;
    std::optional<std::string> ApiKey;
    std::optional<std::string> Name;
    std::optional<std::string> Description;
    std::optional<std::string> Ip;
    std::optional<std::string> GeoLocation;
    bool IsActive = false;
    bool IsAdmin = false;
    bool IsMuted = false;
    bool IsBanned = false;
    bool IsInternal = false;
    std::optional<Time> LastSeenAt;
    std::optional<Time> ActivatedAt;
    bool AllowEmails = false;
    std::int32_t Experience = 0;
    std::int32_t Level = 0;
    std::string Rank;
    std::optional<std::string> EthAddress;
    std::optional<std::string> Address;
    std::optional<Uuid> DefaultPersonaId;
    Box<model::Persona> DefaultPersona;
    Box<model::Presence> Presence;
    bool IsEmailConfirmed = false;
    bool IsAddressConfirmed = false;

    std::string String() const;

    bool operator==(const User&) const = default;
};

}  // namespace launcher::model
