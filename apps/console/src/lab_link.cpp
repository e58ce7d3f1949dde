/*
 * Turns the state of the link to a lab into the JSON object that the lab_link command answers
 * with. The variant's alternative picks the "state" string, and the other members depend on it, so
 * a reader must look at "state" first. Members keep the order in which they are written here.
 */
#include <kiv/console/lab_link.hpp>

namespace kiv::console {
namespace {

// Merges several lambdas into one callable whose overloads std::visit chooses between by the
// alternative's type.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

nlohmann::ordered_json lab_link_json(const LabLink& link) {
    nlohmann::ordered_json out;
    // There is no catch-all lambda, so an alternative added to LabLink without a case here fails
    // to compile.
    std::visit(Overloaded{
                   [&](const link::Local&) { out["state"] = "local"; },
                   [&](const link::Connecting& l) {
                       out["state"] = "connecting";
                       out["hub"] = l.hub;
                   },
                   [&](const link::Connected& l) {
                       out["state"] = "connected";
                       out["hub"] = l.hub;
                       out["fingerprint"] = l.fingerprint;
                   },
                   [&](const link::Unreachable& l) {
                       out["state"] = "unreachable";
                       out["hub"] = l.hub;
                   },
                   [&](const link::NotTrusted& l) {
                       out["state"] = "not_trusted";
                       out["hub"] = l.hub;
                       out["fingerprint"] = l.fingerprint;
                   },
                   [&](const link::OtherLab& l) {
                       // The one state with two fingerprints: both are sent so that they can be
                       // told apart.
                       out["state"] = "other_lab";
                       out["hub"] = l.hub;
                       out["fingerprint"] = l.fingerprint;
                       out["expected"] = l.expected;
                   },
                   [&](const link::Failed& l) {
                       out["state"] = "failed";
                       out["hub"] = l.hub;
                       out["detail"] = l.detail;
                   },
               },
               link);
    return out;
}

}  // namespace kiv::console
