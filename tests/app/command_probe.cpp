/*
 * Checks a command row against its body by running the body once per declared argument over probe
 * arguments, and renders the table with what each body read as JSON. probe_command stops at the
 * first fault, so a result holds either a fault or the reads. table_json expects one probe result
 * per table row, in the same order.
 */
#include "command_probe.h"

#include <exception>

namespace ovmail::app {

ProbeResult probe_command(App& app, const Command& command) {
  const std::string window = "main";
  const std::string instance;
  const auto declared = declared_args(command);
  ProbeResult result;
  // A row that declares no arguments never runs its body and gives an empty result with no fault.
  for (std::size_t index = 0; index < declared.size(); ++index) {
    const std::string at = "`" + std::string(command.name) + "` argument " + std::to_string(index);
    Args probe = Args::probe(command.name, index);
    try {
      CommandContext context{app, window, instance};
      if (command.runs == Runs::StartsWork) {
        // The completion callback ignores its answer, since only the reads matter here.
        command.start(context, probe, Completion(command.name, [](bool, std::string) {}));
      } else {
        command.body(context, probe);
      }
      // The body returned instead of stopping at read index. For declared "first second" and a
      // body reading only first, index 1 gives "reads only 1 of 2".
      result.fault = at + ": the body reads only " + std::to_string(index) + " of " +
                     std::to_string(declared.size()) + " declared arguments";
      return result;
    } catch (const Args::ProbeStop& stop) {
      // A differing name means a misspelt or reordered read.
      if (stop.read.name != declared[index]) {
        result.fault = at + ": the body reads `" + stop.read.name + "`, the row declares `" +
                       std::string(declared[index]) + "`";
        return result;
      }
      // Overwritten on each pass, so the result keeps the reads seen at the last index probed.
      result.reads = probe.probed();
    } catch (const std::exception& e) {
      result.fault = at + ": the body failed before reading it (" + e.what() + ")";
      return result;
    }
  }
  return result;
}

Json table_json(std::span<const Command> table, const std::vector<ProbeResult>& probes) {
  Json out = Json::array();
  for (std::size_t i = 0; i < table.size(); ++i) {
    Json args = Json::array();
    // at() throws std::out_of_range when probes has fewer entries than the table.
    for (const auto& read : probes.at(i).reads) {
      Json arg = Json::object();
      arg["name"] = read.name;
      arg["kind"] = std::string(arg_kind_name(read.kind));
      args.push_back(std::move(arg));
    }
    Json row = Json::object();
    row["name"] = std::string(table[i].name);
    // Every other run mode prints as "task".
    row["runs"] = table[i].runs == Runs::AtOnce ? "at once" : "task";
    row["args"] = std::move(args);
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace ovmail::app
