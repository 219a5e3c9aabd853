// Sensor probe, framework sensor handle, wrappers, hardware services and test console.
