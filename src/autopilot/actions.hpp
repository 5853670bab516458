/*
 * These constants are shared by the acceptance checks and the actions that follow them. Texts with
 * braces are passed to fmt as runtime formats, so a changed number or type of placeholders is not
 * caught when compiling but throws when the text is used. The groups follow the course of an
 * action: refusal, failure after acceptance, then progress.
 */
#pragma once
// The texts, waits and limits of the conflict actions (`Autopilot::act` in act.cpp, the actions in
// actions.cpp, both declared with the engine). A stopped owner gets `recovery::port_waits::kReleaseWait`
// to free the port.
#include <chrono>
#include <cstddef>

#include "recovery/port_waits.hpp"

namespace kelvane::autopilot::actions {

inline constexpr auto kLauncherWait = std::chrono::seconds(3);  // for the owner's launcher run to exit
// Pause between two looks at the launcher, which gives about thirty looks within its three
// seconds.
inline constexpr auto kPoll = std::chrono::milliseconds(100);
// For the retried command to own the port: one good scan within 15 s, 200 ms apart.
inline constexpr recovery::port_waits::Numbers kRetryVerification{
    .wait = std::chrono::seconds(15), .poll = std::chrono::milliseconds(200), .goodScans = 1};
// Both limits apply to the quoted output: first the last eight lines are taken, then the result is
// cut after 1600 characters, so a long quote loses its end rather than its beginning.
inline constexpr std::size_t kQuotedLines = 8;
inline constexpr std::size_t kQuotedCharacters = 1'600;

// Refusals before an action is accepted; the record is left as it was.
inline constexpr const char* kAnotherAction = "Another recovery is in progress. Wait for it to finish.";
// Not used for an owner restart, which leaves that lock to the restart itself.
inline constexpr const char* kAnotherRecovery = "Another command recovery is in progress";
// Ignore is handled before this check, so conflicts can be dismissed while the feature is off.
inline constexpr const char* kDisabled = "Conflict Autopilot is disabled.";
// The number is spelled out here while the check uses kMaxRunning, so both must change together.
inline constexpr const char* kEightRunning =
    "Eight recovered commands are still running. Stop a managed service before launching another.";
inline constexpr const char* kNoConflict = "Conflict no longer exists. Run the command again.";
inline constexpr const char* kPreviousRunning =
    "The previous retry is still running. Inspect or stop it before launching another copy.";
// Only the statuses Detected, ForceRequired and Failed accept an action.
inline constexpr const char* kNotAwaiting = "This conflict is not awaiting recovery.";
inline constexpr const char* kContextExpired = "Captured context expired. Run the command again.";
inline constexpr const char* kForceNotOffered = "Force Kill is offered only after graceful termination has failed.";
// Given for a forced retry or an owner restart without approval. A graceful retry is refused
// later, with the reasons after kConfirmationPrefix.
inline constexpr const char* kConfirmationRequired = "Explicit confirmation is required for this operation.";

// Failures after acceptance; the record turns "failed" with the text.
inline constexpr const char* kUdpShared =
    "A UDP socket also uses this port. TCP recovery cannot establish an unambiguous owner; nothing was stopped.";
inline constexpr const char* kOwnerNotVerified = "The original owner was not verified. Nothing will be killed.";
inline constexpr const char* kOwnerChanged =
    "The owner or its launch context changed. Nothing was killed. Run the command again to capture the new "
    "conflict.";
// The trailing space matters, as the joined reasons are appended directly.
inline constexpr const char* kConfirmationPrefix = "Confirmation required. ";
// Used when the owner disappears between the two checks before a stop, not when it was already
// gone at the first.
inline constexpr const char* kOwnerStoppedMeanwhile =
    "The owner stopped while preparing recovery. Click Retry to recheck the free port.";
inline constexpr const char* kPortTaken =
    "The port now belongs to a different process. No further termination was attempted. Capture a new conflict.";
inline constexpr const char* kClaimedBeforeLaunch = "Port {} was claimed before launch. The command was not retried.";
inline constexpr const char* kStillOccupied = "Port {} is still occupied. Inspect its owner before retrying.";
inline constexpr const char* kSuggestionChanged = "The suggested alternate port changed. Review the current suggestion.";
inline constexpr const char* kCannotRewrite = "This command cannot be safely rewritten for another port.";
// Returned after the new suggestion has been stored, so the user can act on it at once.
inline constexpr const char* kAlternateTaken =
    "Port {} was claimed by another process. Nothing was stopped. Review the new suggestion.";
inline constexpr const char* kOwnerNotListening = "The owner is no longer listening";
inline constexpr const char* kOwnerContextUnavailable = "Owner launch context is unavailable";
inline constexpr const char* kOwnerIdentityUnavailable = "Owner identity is unavailable";
// For an owner restart without command recovery; with it, kOwnerNotListening is given instead.
inline constexpr const char* kRecordedOwnerGone = "The recorded owner is no longer listening. Nothing was restarted.";
inline constexpr const char* kNoManagedOwner =
    "The owner has no complete, active captured launch context. Restart is unavailable.";
// A retry in the same position offers a forced stop through kForceRequired; an owner restart ends
// here.
inline constexpr const char* kOwnerKeptPort =
    "The owner did not release its port. Restart was not attempted; inspect the process manually.";
inline constexpr const char* kLauncherStillRunning =
    "The owner released the port, but its launcher is still running. Restart was not attempted to avoid creating "
    "a duplicate supervisor.";

// Progress: messages and steps.
inline constexpr const char* kChecking = "Checking the current owner and command context\u2026";
inline constexpr const char* kPortAvailable = "Port {} is available.";
inline constexpr const char* kPortAvailableStep = "Verified port {} is available; the existing owner was left running";
inline constexpr const char* kWaitingForRelease = "Waiting for the owner to release the port\u2026";
// Takes the kind of termination, then the process number.
inline constexpr const char* kSentStep = "Sent {} to PID {}";
inline constexpr const char* kFreedPort = "Freed port {}.";
inline constexpr const char* kFreedStep = "Confirmed port {} is free";
inline constexpr const char* kForceRequired =
    "The owner did not release the port. You can inspect it or explicitly confirm Force Kill & Retry.";
inline constexpr const char* kLaunched = "Command launched as PID {}. Waiting to verify port {}\u2026";
// The placeholder starts the sentence and receives "Retried" or "Relaunched owner using".
inline constexpr const char* kLaunchedStep = "{} the confirmed command with its captured working directory and environment";
inline constexpr const char* kRetryListening = "Your retried command is listening on port {}.";
inline constexpr const char* kOwnerVerified =
    "Owner restarted and verified on port {}. The blocked project has not been retried.";
inline constexpr const char* kVerifiedStep = "Verified that the new process owns port {}";
// The 15 seconds are written out and must match the wait in kRetryVerification.
inline constexpr const char* kUnverified =
    "PID {} is still running, but it has not been verified as the owner of port {} after 15 seconds. Inspect its "
    "output; another retry is disabled while it runs.";
// For a restart done by command recovery. An owner relaunched by launch gets kOwnerVerified, which
// names the port.
inline constexpr const char* kOwnerRestarted =
    "Owner restarted and its ports were verified. The blocked project has not been retried.";

}  // namespace kelvane::autopilot::actions
