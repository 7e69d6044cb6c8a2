// The engine's forecasting models, one header each; this header brings them all.
#pragma once

#include "kernels/engine/arima.hpp"
#include "kernels/engine/arimax.hpp"
#include "kernels/engine/auto.hpp"
#include "kernels/engine/bats.hpp"
#include "kernels/engine/holt_winters.hpp"
#include "kernels/engine/model.hpp"
#include "kernels/engine/theta.hpp"
