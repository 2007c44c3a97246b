"""Small Keras models for the TensorFlow tests and benchmarks.

`digits_cnn()` is a CNN trained in a few seconds on scikit-learn's bundled
handwritten digits (8 x 8 grey images, ten classes), laid out batch, height,
width, channels with pixel values in [0, 1].
"""
DIGITS_SHAPE = (8, 8, 1)
DIGITS_CLASSES = [str(d) for d in range(10)]


def digits_data():
    """The digits as (images, labels): float32 images in [0, 1], shaped N x 8 x 8 x 1."""
    from sklearn.datasets import load_digits

    digits = load_digits()
    images = (digits.images / 16.0).astype("float32")[..., None]
    return images, digits.target.astype("int64")


def build_digits_cnn(seed=0):
    """The untrained digits CNN: two small convolutions and a dense head of ten logits."""
    import keras

    keras.utils.set_random_seed(seed)
    return keras.Sequential(
        [
            keras.Input(DIGITS_SHAPE),
            keras.layers.Conv2D(16, 3, padding="same", activation="relu"),
            keras.layers.Conv2D(32, 3, padding="same", activation="relu"),
            keras.layers.MaxPooling2D(2),
            keras.layers.Flatten(),
            keras.layers.Dense(10),
        ]
    )


def digits_cnn(seed=0, epochs=8):
    """The digits CNN trained on every digit (over 99% training accuracy)."""
    import keras

    images, labels = digits_data()
    model = build_digits_cnn(seed)
    model.compile(
        optimizer=keras.optimizers.Adam(1e-2),
        loss=keras.losses.SparseCategoricalCrossentropy(from_logits=True),
        metrics=["accuracy"],
    )
    model.fit(images, labels, batch_size=64, epochs=epochs, verbose=0)
    return model

