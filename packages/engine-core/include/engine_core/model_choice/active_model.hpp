#pragma once
// Model names as the model choice compares them.
#include <engine_core/model_choice/rules.hpp>
