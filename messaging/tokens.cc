namespace messaging {}
