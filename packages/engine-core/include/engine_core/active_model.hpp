#pragma once
// Model names as the model choice compares them.
#include <engine_core/active_model/rules.hpp>
