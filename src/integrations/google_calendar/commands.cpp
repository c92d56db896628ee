#include "integrations/google_calendar/commands.h"

#include <fmt/format.h>

#include "integrations/google_calendar/connection.h"
#include "lib/dispatch.h"
#include "lib/opener.h"

namespace lumivar::integrations::google_calendar {
namespace {

using lib::CommandArgs;
using lib::CommandContext;
using lib::CommandOutcome;

json::OrderedJson account_json(const GoogleCalendarAccount& account) {
  json::OrderedJson out = json::OrderedJson::object();
  out["accountId"] = account.account_id;
  out["accountEmail"] = account.account_email;
  out["needsReauthorize"] = account.needs_reauthorize;
  out["mirrorAccess"] = account.mirror_access;
  return out;
}

std::expected<GoogleCalendarAccess, json::JsonError> decode_access(const json::Json& value) {
  if (!value.is_string()) return std::unexpected(json::invalid_type(value, "variant identifier"));
  const auto& text = value.get_ref<const std::string&>();
  if (text == "read") return GoogleCalendarAccess::Read;
  if (text == "mirror") return GoogleCalendarAccess::Mirror;
  return std::unexpected(
      json::JsonError{fmt::format("unknown variant `{}`, expected `read` or `mirror`", text)});
}

CommandOutcome calendar_failure(const GoogleCalendarError& error) {
  return std::unexpected(lib::command_error_from_calendar_error(error));
}

CommandOutcome connect(CommandContext& ctx, const CommandArgs& args) {
  auto state = ctx.require_managed<GoogleCalendarState>(args.command());
  if (!state) return std::unexpected(state.error());
  auto client_id = args.string("clientId");
  if (!client_id) return std::unexpected(client_id.error());
  auto client_secret = args.string("clientSecret");
  if (!client_secret) return std::unexpected(client_secret.error());
  auto access = args.decode<GoogleCalendarAccess>("access", decode_access);
  if (!access) return std::unexpected(access.error());
  auto login_hint = args.optional_string("loginHint");
  if (!login_hint) return std::unexpected(login_hint.error());

  lib::Opener* opener = ctx.managed<lib::Opener>();
  if (opener == nullptr) {
    return calendar_failure(GoogleCalendarError::make(GoogleCalendarErrorKind::Message,
                                                      "no browser opener is available"));
  }
  const ConnectionRequest request{{std::move(*client_id), std::move(*client_secret)}, *access,
                                  std::move(*login_hint)};
  auto account = connect_google_account(**state, ctx.pool(), *opener, request);
  if (!account) return calendar_failure(account.error());
  return account_json(*account);
}

}  // namespace

void register_google_calendar_commands(lib::CommandRegistry& registry) {
  registry.add("google_calendar_connect", lib::CommandMode::Task, connect);
}

}  // namespace lumivar::integrations::google_calendar
