// Reloading the configuration while serving: Server.ini's settings replace the ones in
// force, and the slots follow Property.ini entry by entry. A slot is known by its alias,
// user and password; an entry that asks for more gets new (pinned) slots, one that asks
// for fewer loses idle slots first and busy ones once their client is done.
#include <map>
#include <tuple>

#include "server/engine/core/descriptor_budget.h"
#include "server/engine/core/property_file.h"
#include "server/engine/core/request_worker.h"
#include "server/engine/core/slot_pool.h"
#include "server/engine/db/engine.h"

namespace telvo::server {
namespace {

using SlotKey = std::tuple<std::string, std::string, std::string>;  // alias, user, password

}  // namespace

bool TSlotPool::Reload() {
  bool applied = true;
  try {
    auto loaded = std::make_unique<const TServerSettings>(TServerSettings::Load(dir_));
    ApplySettings(*loaded);
    settings_.store(loaded.get(), std::memory_order_release);
    settings_kept_.push_back(std::move(loaded));
  } catch (const std::exception& e) {
    host_.ShowMessage(std::string("Reload: ") + e.what() + "; the settings in force stay");
    applied = false;
  }
  if (!Connected()) {
    ConnectAllSlots();
    log_.Plain("Reload: " + std::to_string(SlotCount()) + " slots");
    return applied && Connected();
  }

  std::map<SlotKey, long long> wanted;
  try {
    const auto path = dir_ / TPropertyFile::kFileName;
    std::vector<std::string> lines;
    if (!TPropertyFile::Load(path, lines)) {
      host_.ShowMessage("Reload: " + std::filesystem::absolute(path).string() + " is not exist");
      return false;
    }
    const TPropertyCount count = TPropertyFile::CountingPass(lines);
    for (const auto& w : count.warnings) host_.ShowMessage(w);
    const int port = port_override_ >= 0 ? port_override_ : count.port;
    if (port != Port() && port_override_ < 0) {
      host_.ShowMessage("Reload: the port changes only when the server is connected again");
    }
    for (const auto& entry : TPropertyFile::BuildingPass(lines)) {
      wanted[{entry.alias, entry.user_id, entry.password}] += std::stoll(entry.count_text);
    }
    long long total = 0;
    for (const auto& [key, n] : wanted) total += n > 0 ? n : 0;
    const TServerSettings& settings = Settings();
    const TDescriptorDemand demand{total, settings.max_clients,
                                   settings.status_port >= 0 ? settings.status_max_clients : 0};
    const long long limit = DescriptorLimit();
    if (const auto why = CheckDescriptorBudget(demand, limit)) throw EConfigError(*why);
    FitClientsToDescriptors(demand, limit);
    aliases_ = db::AliasConfig::Load(dir_ / "Aliases.ini");
  } catch (const std::exception& e) {
    host_.ShowMessage(std::string("Reload: ") + e.what() + "; the slots stay as they are");
    return false;
  }

  // Slots that stay, by key; those whose worker was told to stop are on their way out.
  int removed = 0;
  std::map<SlotKey, long long> have;
  {
    std::lock_guard<std::mutex> guard(slots_lock_);
    std::map<SlotKey, std::vector<TSlot*>> staying;
    for (const auto& slot : slots_) {
      if (slot->worker && slot->worker->StopAfterClient()) continue;
      staying[{slot->alias, slot->user_id, slot->password}].push_back(slot.get());
    }
    for (auto& [key, list] : staying) {
      have[key] = static_cast<long long>(list.size());
      const auto it = wanted.find(key);
      long long surplus = static_cast<long long>(list.size()) - (it == wanted.end() ? 0 : it->second);
      // Idle slots go first, the newest first; busy ones finish their client.
      for (int pass = 0; pass < 2 && surplus > 0; ++pass) {
        for (auto s = list.rbegin(); s != list.rend() && surplus > 0; ++s) {
          TSlot& slot = **s;
          const bool busy = slot.state == TSlotState::kRunning;
          if (!slot.worker || busy != (pass == 1)) continue;
          slot.worker->StopThread();
          --surplus;
          ++removed;
        }
      }
    }
  }
  int added = 0;
  for (const auto& [key, count] : wanted) {
    const auto [alias, user, password] = key;
    for (long long n = have.contains(key) ? have[key] : 0; n < count; ++n) {
      if (!AddSlot(alias, user, password, true)) {
        applied = false;
        break;
      }
      ++added;
    }
  }
  log_.Plain("Reload: " + std::to_string(added) + " slots added, " + std::to_string(removed) +
             " removed");
  NotifyStatusChanged();
  return applied;
}

}  // namespace telvo::server
