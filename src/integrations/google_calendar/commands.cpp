/*
 * Implements and registers the Google Calendar commands. Each one reads its arguments and stops at
 * the first failure, does its work, and answers with OrderedJson. Commands that call the Calendar
 * API go through read_api_input and run_api_command: the account id is validated, then the work
 * runs inside authorized_call with an access token. Commands that touch the account store run
 * their work on the blocking pool through run_to_completion and inspect its result only after the
 * run finished. Integration errors become command errors through
 * command_error_from_calendar_error.
 */
#include "integrations/google_calendar/commands.h"

#include <array>

#include <fmt/format.h>

#include "commands/app_settings/app_settings.h"
#include "integrations/google_calendar/api.h"
#include "integrations/google_calendar/connection.h"
#include "integrations/google_calendar/mirror.h"
#include "integrations/google_calendar/record_decoding_internal.h"
#include "integrations/google_calendar/revoke.h"
#include "integrations/google_calendar/token.h"
#include "lib/blocking_pool.h"
#include "lib/dispatch.h"
#include "lib/logging.h"
#include "lib/opener.h"

namespace lumivar::integrations::google_calendar {
namespace {

using json::OrderedJson;
using lib::CommandArgs;
using lib::CommandContext;
using lib::CommandOutcome;

// ---- answers ----

OrderedJson account_json(const GoogleCalendarAccount& account) {
  // OrderedJson keeps insertion order, so the account answer always has the same key order.
  OrderedJson out = OrderedJson::object();
  out["accountId"] = account.account_id;
  out["accountEmail"] = account.account_email;
  out["needsReauthorize"] = account.needs_reauthorize;
  out["mirrorAccess"] = account.mirror_access;
  return out;
}

OrderedJson optional_text(const std::optional<std::string>& text) {
  // An absent text becomes a default-constructed OrderedJson, which is JSON null, so the front end
  // receives null rather than a missing key.
  return text ? OrderedJson(*text) : OrderedJson();
}

OrderedJson summary_json(const GoogleCalendarSummary& summary) {
  OrderedJson out = OrderedJson::object();
  out["id"] = summary.id;
  out["summary"] = summary.summary;
  out["primary"] = summary.primary;
  out["backgroundColor"] = optional_text(summary.background_color);
  out["summaryOverride"] = optional_text(summary.summary_override);
  return out;
}

OrderedJson event_json(const GoogleCalendarEvent& event) {
  // Every field is written as text or bool, so an event answer never holds null.
  OrderedJson out = OrderedJson::object();
  out["id"] = event.id;
  out["accountId"] = event.account_id;
  out["calendarId"] = event.calendar_id;
  out["title"] = event.title;
  out["start"] = event.start;
  out["end"] = event.end;
  out["allDay"] = event.all_day;
  out["htmlLink"] = event.html_link;
  return out;
}

template <class T, class ToJson>
OrderedJson array_json(const std::vector<T>& items, ToJson to_json) {
  // An empty vector gives [] rather than null.
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

CommandOutcome calendar_failure(const GoogleCalendarError& error) {
  return std::unexpected(lib::command_error_from_calendar_error(error));
}

// ---- arguments ----

std::expected<GoogleCalendarAccess, json::JsonError> decode_access(const json::Json& value) {
  // Only the exact strings "read" and "mirror" are accepted. For example, "Read" fails with the
  // unknown-variant message, and a number fails with an invalid-type error.
  if (!value.is_string()) return std::unexpected(json::invalid_type(value, "variant identifier"));
  const auto& text = value.get_ref<const std::string&>();
  if (text == "read") return GoogleCalendarAccess::Read;
  if (text == "mirror") return GoogleCalendarAccess::Mirror;
  return std::unexpected(
      json::JsonError{fmt::format("unknown variant `{}`, expected `read` or `mirror`", text)});
}

std::expected<GoogleCalendarShootDayEvent, json::JsonError> decode_shoot_day_event(
    const json::Json& value) {
  using detail::Presence;
  using detail::read_into;
  GoogleCalendarShootDayEvent event;
  // All five members are Required, so an event missing any of them, allDay included, is refused
  // before any API call is made.
  const std::array<detail::RecordMember, 5> members = {{
      {"shootDayId", Presence::Required, read_into(event.shoot_day_id)},
      {"title", Presence::Required, read_into(event.title)},
      {"start", Presence::Required, read_into(event.start)},
      {"end", Presence::Required, read_into(event.end)},
      {"allDay", Presence::Required, read_into(event.all_day)},
  }};
  if (auto read = detail::decode_record(value, "GoogleCalendarShootDayEvent", members); !read) {
    return std::unexpected(read.error());
  }
  return event;
}

// What every command that calls the Calendar API receives first: the state, the account and the
// OAuth client.
struct ApiCommandInput {
  // Non-owning; it points at the state returned by require_managed.
  GoogleCalendarState* state = nullptr;
  std::string account_id;
  OAuthClient client;
};

std::expected<ApiCommandInput, lib::CommandFailure> read_api_input(const CommandContext& ctx,
                                                                   const CommandArgs& args) {
  // Reads in a fixed order: the state, then accountId, clientId and clientSecret. The first
  // failure is returned, so a missing state is reported before any argument error.
  auto state = ctx.require_managed<GoogleCalendarState>(args.command());
  if (!state) return std::unexpected(state.error());
  auto account_id = args.string("accountId");
  if (!account_id) return std::unexpected(account_id.error());
  auto client_id = args.string("clientId");
  if (!client_id) return std::unexpected(client_id.error());
  auto client_secret = args.string("clientSecret");
  if (!client_secret) return std::unexpected(client_secret.error());
  return ApiCommandInput{
      *state, std::move(*account_id), {std::move(*client_id), std::move(*client_secret)}};
}

// Checks the account id, then runs `work` (one repeatable run of the command's API work with a
// token) inside the authorised call and answers with `to_json` of its result.
template <class T, class ToJson>
CommandOutcome run_api_command(
    const ApiCommandInput& input,
    const std::function<std::expected<T, GoogleCalendarError>(const std::string& access_token)>&
        work,
    ToJson to_json) {
  // The id is validated before authorized_call, so an invalid id fails without reaching the token
  // cache or the network.
  if (auto valid = validate_google_account_id(input.account_id); !valid)
    return calendar_failure(valid.error());
  auto result = authorized_call<T>(*input.state, input.account_id, input.client, work);
  // authorized_call's error is passed on as it is, without going through calendar_failure.
  if (!result) return std::unexpected(std::move(result.error()));
  return to_json(*result);
}

// ---- commands ----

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

  // The opener is looked up only after every argument has been read, so argument errors take
  // precedence over the missing-opener error.
  lib::Opener* opener = ctx.managed<lib::Opener>();
  if (opener == nullptr) {
    return calendar_failure(GoogleCalendarError::make(GoogleCalendarErrorKind::Message,
                                                      "no browser opener is available"));
  }
  const ConnectionRequest request{
      {std::move(*client_id), std::move(*client_secret)}, *access, std::move(*login_hint)};
  // connect_google_account receives the state, the blocking pool, the opener and the request. The
  // answer is the connected account in the same form that list_accounts uses.
  auto account = connect_google_account(**state, ctx.pool(), *opener, request);
  if (!account) return calendar_failure(account.error());
  return account_json(*account);
}

// The two calendar-list commands: every entry, or only those the account may write to.
CommandOutcome list_calendar_summaries(CommandContext& ctx, const CommandArgs& args,
                                       bool writable_only) {
  auto input = read_api_input(ctx, args);
  if (!input) return std::unexpected(input.error());
  GoogleCalendarState& state = *input->state;
  return run_api_command<std::vector<GoogleCalendarSummary>>(
      *input,
      [&state, writable_only](const std::string& token)
          -> std::expected<std::vector<GoogleCalendarSummary>, GoogleCalendarError> {
        auto items = fetch_calendar_list(state.http_client(), state.endpoints(), token);
        if (!items) return std::unexpected(items.error());
        // With writable_only false, every entry is converted in answer order, whatever its access
        // role.
        if (writable_only) return filter_writable_calendars(*items);
        std::vector<GoogleCalendarSummary> summaries;
        for (const auto& item : *items) summaries.push_back(to_calendar_summary(item));
        return summaries;
      },
      [](const auto& summaries) { return array_json(summaries, summary_json); });
}

CommandOutcome list_calendars(CommandContext& ctx, const CommandArgs& args) {
  return list_calendar_summaries(ctx, args, false);
}

CommandOutcome list_writable_calendars(CommandContext& ctx, const CommandArgs& args) {
  return list_calendar_summaries(ctx, args, true);
}

CommandOutcome list_events(CommandContext& ctx, const CommandArgs& args) {
  auto input = read_api_input(ctx, args);
  if (!input) return std::unexpected(input.error());
  auto time_min = args.string("timeMin");
  if (!time_min) return std::unexpected(time_min.error());
  auto time_max = args.string("timeMax");
  if (!time_max) return std::unexpected(time_max.error());
  auto calendar_ids = args.string_list("calendarIds");
  if (!calendar_ids) return std::unexpected(calendar_ids.error());
  GoogleCalendarState& state = *input->state;
  const std::string& account_id = input->account_id;
  return run_api_command<std::vector<GoogleCalendarEvent>>(
      *input,
      [&](const std::string& token)
          -> std::expected<std::vector<GoogleCalendarEvent>, GoogleCalendarError> {
        // The vector is created inside the work, so a repeated run starts with no events.
        // Calendars are read in the order given, and their events are appended one calendar after
        // another without sorting across calendars.
        std::vector<GoogleCalendarEvent> events;
        for (const auto& calendar_id : *calendar_ids) {
          auto read = fetch_calendar_events(state.http_client(), state.endpoints(), token,
                                            account_id, calendar_id, *time_min, *time_max);
          // Any one calendar's error fails the whole command and discards the events already read.
          // For example, with calendarIds ["a","b"], a failure on "b" drops the events of "a".
          if (!read) return std::unexpected(read.error());
          events.insert(events.end(), std::make_move_iterator(read->begin()),
                        std::make_move_iterator(read->end()));
        }
        return events;
      },
      [](const auto& events) { return array_json(events, event_json); });
}

CommandOutcome create_product_calendar(CommandContext& ctx, const CommandArgs& args) {
  auto input = read_api_input(ctx, args);
  if (!input) return std::unexpected(input.error());
  GoogleCalendarState& state = *input->state;
  return run_api_command<GoogleCalendarSummary>(
      *input,
      [&state](const std::string& token) {
        // ensure_product_calendar gives a GoogleCalendarSummary, which is answered in the same
        // form as the calendar lists.
        return ensure_product_calendar(state.http_client(), state.endpoints(), token);
      },
      summary_json);
}

CommandOutcome upsert_shoot_day(CommandContext& ctx, const CommandArgs& args) {
  auto input = read_api_input(ctx, args);
  if (!input) return std::unexpected(input.error());
  auto calendar_id = args.string("calendarId");
  if (!calendar_id) return std::unexpected(calendar_id.error());
  auto event = args.decode<GoogleCalendarShootDayEvent>("event", decode_shoot_day_event);
  if (!event) return std::unexpected(event.error());
  GoogleCalendarState& state = *input->state;
  return run_api_command<std::string>(
      *input,
      [&](const std::string& token) {
        return upsert_shoot_day_event(state.http_client(), state.endpoints(), token, *calendar_id,
                                      *event);
      },
      [](const std::string& event_id) { return OrderedJson(event_id); });
}

CommandOutcome delete_shoot_day(CommandContext& ctx, const CommandArgs& args) {
  auto input = read_api_input(ctx, args);
  if (!input) return std::unexpected(input.error());
  auto calendar_id = args.string("calendarId");
  if (!calendar_id) return std::unexpected(calendar_id.error());
  auto shoot_day_id = args.string("shootDayId");
  if (!shoot_day_id) return std::unexpected(shoot_day_id.error());
  GoogleCalendarState& state = *input->state;
  return run_api_command<bool>(
      *input,
      [&](const std::string& token) -> std::expected<bool, GoogleCalendarError> {
        auto deleted = delete_shoot_day_event(state.http_client(), state.endpoints(), token,
                                              *calendar_id, *shoot_day_id);
        if (!deleted) return std::unexpected(deleted.error());
        // The bool carries nothing. The answer is JSON null whenever the deletion succeeds.
        return true;
      },
      [](bool) { return OrderedJson(); });
}

CommandOutcome list_accounts(CommandContext& ctx, const CommandArgs& args) {
  auto state = ctx.require_managed<GoogleCalendarState>(args.command());
  if (!state) return std::unexpected(state.error());
  // listed is assigned inside the pool task, and is read only after ran shows that the task ran to
  // completion.
  std::optional<std::expected<std::vector<StoredCredential>, GoogleCalendarError>> listed;
  auto ran = lib::run_to_completion(
      ctx.pool(), [&] { listed = list_stored_google_accounts((*state)->account_store()); });
  // A failure of the pool run itself becomes an Internal error carrying run_to_completion's
  // message.
  if (!ran)
    return std::unexpected(
        lib::command_error_with_message(lib::CommandErrorCode::Internal, ran.error()));
  if (!*listed) return calendar_failure(listed->error());
  OrderedJson accounts = OrderedJson::array();
  for (const auto& credential : **listed)
    accounts.push_back(account_json(account_from_credential(credential)));
  return accounts;
}

CommandOutcome disconnect(CommandContext& ctx, const CommandArgs& args) {
  auto state = ctx.require_managed<GoogleCalendarState>(args.command());
  if (!state) return std::unexpected(state.error());
  auto account_id = args.string("accountId");
  if (!account_id) return std::unexpected(account_id.error());

  std::optional<std::expected<std::optional<std::string>, lib::CommandError>> forgotten;
  std::optional<std::expected<void, lib::CommandError>> pruned;
  // The settings are pruned only after the account was forgotten. When forgetting fails, pruned
  // stays empty, and the return below happens before pruned is read.
  auto ran = lib::run_to_completion(ctx.pool(), [&] {
    forgotten = forget_google_account(**state, *account_id);
    if (*forgotten)
      pruned = commands::app_settings::forget_calendar_account_settings(ctx, *account_id);
  });
  if (!ran)
    return std::unexpected(
        lib::command_error_with_message(lib::CommandErrorCode::Internal, ran.error()));
  if (!*forgotten) return std::unexpected(std::move(forgotten->error()));
  // The account is gone whatever the settings say, so its grant is revoked even when pruning the
  // settings failed; the revoke works from the token text alone and its outcome is only logged.
  if (**forgotten)
    spawn_grant_revoke(**state, ctx.pool(), std::move(***forgotten), RevokeReason::Disconnect);
  // The settings error is reported only after the revoke was started. This line is reached only
  // when forgotten succeeded, so pruned has been set.
  if (!*pruned) return std::unexpected(std::move(pruned->error()));
  // nullptr becomes JSON null, the success answer.
  return nullptr;
}

}  // namespace

std::expected<std::optional<std::string>, lib::CommandError> forget_google_account(
    GoogleCalendarState& state, std::string_view account_id) {
  if (auto valid = validate_google_account_id(account_id); !valid) {
    return std::unexpected(lib::command_error_from_calendar_error(valid.error()));
  }
  // The credential is loaded before removal so that its refresh token can be returned for
  // revocation. A load error or a missing credential leaves the token empty, and removal is still
  // attempted.
  std::optional<std::string> refresh_token;
  if (auto credential = load_google_credential(state.account_store(), account_id);
      credential && *credential) {
    refresh_token = std::move((*credential)->refresh_token);
  }
  if (auto removed = remove_google_credential(state.account_store(), account_id); !removed) {
    return std::unexpected(lib::command_error_from_calendar_error(removed.error()));
  }
  // Drops the cached token for this id only after the store removal succeeded. A failed removal
  // returns above with the cache left unchanged.
  forget_cached_token(state, std::string(account_id));
  log::info(LOG_TARGET, "Google Calendar account disconnected");
  // An empty result means no stored refresh token was found, so the caller starts no revoke.
  return refresh_token;
}

void register_google_calendar_commands(lib::CommandRegistry& registry) {
  using lib::CommandMode;
  // Every command is registered in Task mode under its fixed name, so the front end must use these
  // exact names.
  registry.add("google_calendar_connect", CommandMode::Task, connect);
  registry.add("google_calendar_disconnect", CommandMode::Task, disconnect);
  registry.add("google_calendar_accounts", CommandMode::Task, list_accounts);
  registry.add("google_calendar_list_calendars", CommandMode::Task, list_calendars);
  registry.add("google_calendar_list_writable_calendars", CommandMode::Task,
               list_writable_calendars);
  registry.add("google_calendar_list_events", CommandMode::Task, list_events);
  registry.add("google_calendar_create_lumivar_calendar", CommandMode::Task,
               create_product_calendar);
  registry.add("google_calendar_upsert_shoot_day_event", CommandMode::Task, upsert_shoot_day);
  registry.add("google_calendar_delete_shoot_day_event", CommandMode::Task, delete_shoot_day);
}

}  // namespace lumivar::integrations::google_calendar
