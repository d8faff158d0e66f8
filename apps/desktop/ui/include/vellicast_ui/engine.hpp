// Setting up the toolkit and a QML engine for the Vellicast.Ui module.
#pragma once

class QQmlEngine;

namespace vellicast_ui {

// The Basic style for the standard controls; before the first engine exists.
void configure_style();

// Lets the engine find the module in the program's resources.
void prepare_engine(QQmlEngine& engine);

}  // namespace vellicast_ui
