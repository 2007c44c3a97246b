"""Class prototypes of a small Keras CNN, end to end, on TensorFlow.

Trains a small CNN for a few seconds on scikit-learn's bundled 8 x 8 digits,
then asks korvex for one prototype per digit: an image optimised, from grey
noise, to excite that digit's logit. Writes the step images under
"korvex_files/", prints which digit the model sees in each prototype and the
entanglement table, and finishes the run.

    python examples/digits_prototypes_tf.py [--steps 60]
"""
import argparse
import os

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np  # noqa: E402
from digits_data import DIGITS, load_digits_images, report  # noqa: E402

CLASSES = list(range(10))  # one prototype per digit


def train_digits_cnn(epochs=5, seed=0):
    """A two-convolution CNN trained on every digit: about 99% training accuracy."""
    import keras

    images, labels = load_digits_images()
    images = images[..., None]  # batch, height, width, channels
    keras.utils.set_random_seed(seed)
    model = keras.Sequential([
        keras.Input((8, 8, 1)),
        keras.layers.Conv2D(16, 3, padding="same", activation="relu"),
        keras.layers.Conv2D(32, 3, padding="same", activation="relu"),
        keras.layers.MaxPooling2D(2),
        keras.layers.Flatten(),
        keras.layers.Dense(10),
    ])
    model.compile(optimizer=keras.optimizers.Adam(1e-2),
                  loss=keras.losses.SparseCategoricalCrossentropy(from_logits=True), metrics=["accuracy"])
    history = model.fit(images, labels, batch_size=64, epochs=epochs, verbose=0)
    print(f"Trained the digits CNN: {history.history['accuracy'][-1]:.1%} training accuracy")
    return model


def run_config(steps, project_name="digits-prototypes-tf", **settings):
    """The run configuration of the digits examples; `settings` override the
    vision settings."""
    from korvex.common_utils.config import Config, UserConfig, VisionConfig

    # The learning-rate range test takes the first steps; a run no longer
    # than it goes without one.
    vision = dict(
        mode="tf", channel_ix=3, input_dim=(8, 8), max_steps=steps, log_freq=20,
        lr=0.1, find_lr_steps=12 if steps > 12 else 0, find_lr_windows=4, min_lr=0.01, max_lr=0.5,
        class_list=DIGITS, target_classes=CLASSES, target_class_ix=CLASSES,
    )
    vision.update(settings)
    return Config(user_config=UserConfig(device="cpu", verbose=1, project_name=project_name),
                  vision_config=VisionConfig(**vision))


def prototype_phase(model, config):
    """The prototype phase: one prototype per digit, optimised from grey noise.
    Returns the prototypes' logits and the run's Logger."""
    from korvex.vision.synthesis_tf import generator

    start = np.random.default_rng(0).uniform(0.4, 0.6, (10, 8, 8, 1)).astype("float32")  # grey noise
    prototypes, logits, logger = generator(config, model, np.eye(10, dtype="float32"), start,
                                           channel_slice=np.s_[..., :1])
    return logits, logger


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=60, help="optimisation steps per prototype")
    args = parser.parse_args()

    from korvex.common_utils.console import configure_logging

    configure_logging()
    model = train_digits_cnn()
    logits, logger = prototype_phase(model, run_config(args.steps))

    report(CLASSES, logits, logger)


if __name__ == "__main__":
    main()
