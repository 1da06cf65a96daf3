/*
 * Reads the network's prediction declaration into runtime settings, or returns nothing when there
 * is none. lowerPrediction checks the sensitivity and mode first and then passes each channel
 * field to readChannel, which resolves its targets against the topology. A bad sensitivity, an
 * unknown mode or a channel without targets throws, so a returned value has passed all of these
 * checks.
 */
#include "jorv_artifact/prediction_lowering.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "jorv_artifact/declaration_walk.hpp"
#include "jorv_artifact/field_readers.hpp"
#include "jorv_artifact/population_reference.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Jorv::PredictionPlasticityMode;
using Quelna::RuntimeConfigBlock;
using Quelna::RuntimeConfigField;

// Unknown text throws instead of picking a mode; for an absent field the caller supplies
// surprise_gain.
PredictionPlasticityMode plasticityMode(const std::string& text) {
    if (text == "surprise_gain") {
        return PredictionPlasticityMode::surpriseGain;
    }
    if (text == "signed_credit") {
        return PredictionPlasticityMode::signedCredit;
    }
    if (text == "signed_error_gate") {
        return PredictionPlasticityMode::signedErrorGate;
    }
    throw std::invalid_argument(
        "prediction plasticity_mode must be surprise_gain, signed_credit, or signed_error_gate");
}

Jorv::PredictionChannel readChannel(const RuntimeConfigField& field, const RuntimeConfigBlock& declaration,
                                    const Quelna::RuntimeTopology& topology) {
    Jorv::PredictionChannel channel;
    const std::vector<std::string_view> label = valueTokens(field);
    // A channel written without a label takes the declaration's name, which then also appears in
    // the error below.
    channel.name = label.empty() ? declaration.name : std::string(label.front());
    channel.targets = resolvePopulation(readNestedReference(field, "targets", ""), topology);
    channel.precision = readNestedNumber(field, "precision", 1.0);
    channel.clamp = readNestedNumber(field, "clamp", 1.0);
    channel.strength = readNestedNumber(field, "strength", -0.5);
    if (channel.targets.empty()) {
        throw std::invalid_argument("prediction channel '" + channel.name + "' has no local target");
    }
    return channel;
}

}  // namespace

std::optional<Jorv::RuntimePrediction> lowerPrediction(const Quelna::RuntimeTopology& topology) {
    const RuntimeConfigBlock* declaration = findDeclaration(topology, "prediction", "");
    if (!declaration) {
        return std::nullopt;
    }
    Jorv::RuntimePrediction prediction;
    prediction.plasticitySensitivity = readNumberField(*declaration, "plasticity_sensitivity", 0.0);
    // NaN compares false with 0, so the finite test is what refuses it.
    if (!std::isfinite(prediction.plasticitySensitivity) || prediction.plasticitySensitivity < 0.0) {
        throw std::invalid_argument("prediction plasticity_sensitivity must be finite and >= 0");
    }
    prediction.plasticityMode = plasticityMode(readTextField(*declaration, "plasticity_mode", "surprise_gain"));
    // A declaration without channel fields is accepted and yields an empty list.
    for (const RuntimeConfigField* field : fieldsNamed(*declaration, "channel")) {
        prediction.channels.push_back(readChannel(*field, *declaration, topology));
    }
    return prediction;
}

}  // namespace Trelvik::Core::Orchestration
