/*
 * Caches the JSON text of device views by id, so unchanged devices are not serialized again for
 * events and snapshots. A cached text counts only while its stored view equals the requested one;
 * otherwise it is rewritten and replaced. The two free functions splice these texts into finished
 * messages without parsing them.
 */
#include "kiv/hub/core/device_texts.hpp"

#include <mutex>
#include <string_view>
#include <unordered_set>

#include "kiv/protocol/json.hpp"

namespace kiv::hub {

namespace {

DeviceTexts::Text written(const protocol::DeviceView& view) {
    return std::make_shared<const std::string>(protocol::write_json(view));
}

}  // namespace

DeviceTexts::Text DeviceTexts::text_of(const protocol::DeviceView& view) {
    {
        std::lock_guard lock(lock_);
        auto it = kept_.find(view.id);
        if (it != kept_.end() && it->second.view == view) return it->second.text;
    }
    // Serialized outside the lock, so two threads may write the same id and the later insert wins.
    // An older view stored last does no harm: the equality check misses and the text is made anew.
    auto text = written(view);
    std::lock_guard lock(lock_);
    kept_.insert_or_assign(view.id, Kept{view, text});
    return text;
}

std::vector<DeviceTexts::Text> DeviceTexts::texts_of_all(const std::vector<protocol::DeviceView>& views) {
    std::vector<Text> texts(views.size());
    std::vector<std::size_t> missing;
    {
        std::lock_guard lock(lock_);
        // More entries than views means some ids are gone: with a, b, c kept and a, b listed, c is
        // erased. At equal sizes a departed id can stay until a later call.
        if (kept_.size() > views.size()) {
            std::unordered_set<std::string_view> present;
            present.reserve(views.size());
            for (const auto& view : views) present.insert(view.id);
            std::erase_if(kept_, [&present](const auto& entry) { return !present.contains(entry.first); });
        }
        for (std::size_t i = 0; i < views.size(); ++i) {
            auto it = kept_.find(views[i].id);
            if (it != kept_.end() && it->second.view == views[i]) {
                texts[i] = it->second.text;
            } else {
                missing.push_back(i);
            }
        }
    }
    if (missing.empty()) return texts;
    // The index links a slow serialization, done unlocked, to its slot in the result, keeping the
    // order of the views.
    for (auto i : missing) texts[i] = written(views[i]);
    std::lock_guard lock(lock_);
    for (auto i : missing) kept_.insert_or_assign(views[i].id, Kept{views[i], texts[i]});
    return texts;
}

std::string device_event_text(DeviceTexts& texts, const protocol::DeviceView& view) {
    constexpr std::string_view head = R"({"type":"device","device":)";
    const auto text = texts.text_of(view);
    std::string out;
    out.reserve(head.size() + text->size() + 1);
    out.append(head).append(*text).push_back('}');
    return out;
}

std::string snapshot_text(DeviceTexts& texts, const std::vector<protocol::DeviceView>& views) {
    constexpr std::string_view head = R"({"type":"snapshot","devices":[)";
    const auto all = texts.texts_of_all(views);
    // Two bytes for the closing "]}" and one per text for commas: three texts reserve 3 and use 2.
    std::size_t size = head.size() + 2 + all.size();
    for (const auto& text : all) size += text->size();
    std::string out;
    out.reserve(size);
    out.append(head);
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (i > 0) out.push_back(',');
        out.append(*all[i]);
    }
    out.append("]}");
    return out;
}

}  // namespace kiv::hub
