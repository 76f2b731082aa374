// Saves ten orders in the sidecar's state store, reads each back and deletes it again.
#include <chrono>
#include <string>
#include <thread>

#include "client/dapr_client.h"
#include "output/output.h"

int main() {
  const std::string STATE_STORE_NAME = "statestore";

  for (int orderId = 1; orderId <= 10; orderId++) {
    const std::string key = std::to_string(orderId);
    const std::string order = "{\"orderId\":" + key + "}";

    const auto client = dapr::NewClient();
    if (!client) output::Exit(client.error().message);
    const dapr::Context ctx = dapr::Background();

    // A failed save is not examined: the run goes on to the read.
    static_cast<void>(client->SaveState(ctx, STATE_STORE_NAME, key, order));
    output::StandardLogger().Println("Saving Order: " + order);

    // Without the item there is nothing to print: a failed read ends the run.
    const auto result = client->GetState(ctx, STATE_STORE_NAME, key);
    if (!result) {
      output::Exit("error getting state for key " + key + ": " + result.error().message);
    }
    output::PrintLine("Getting Order: " + result->value);

    static_cast<void>(client->DeleteState(ctx, STATE_STORE_NAME, key));
    output::StandardLogger().Println("Deleting Order: " + order);

    std::this_thread::sleep_for(std::chrono::nanoseconds(5000));
  }
}
