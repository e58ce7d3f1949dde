#include "kiv/protocol/agent_message.hpp"

namespace kiv::protocol {

FeatureSet keep_features(const std::vector<std::string>& words) {
    FeatureSet kept;
    std::size_t places = 0;
    for (const auto& word : words) {
        if (word.size() > max_feature_word_bytes) continue;
        if (places == max_feature_words) break;
        ++places;  // a repeated word still uses up its place
        kept.insert(word);
    }
    return kept;
}

}  // namespace kiv::protocol
